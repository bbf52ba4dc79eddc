/*
 * Builds the JSON records for stdout from a progress report or a final outcome. Both go through
 * compact, and ordered_json keeps the keys in the order written here.
 */
#include "outcome_json.h"

#include <nlohmann/json.hpp>

namespace qor::patch_tool {
namespace {

using nlohmann::ordered_json;

// Texts from the file system need not be UTF-8; such bytes are written as U+FFFD.
std::string compact(const ordered_json& value) {
  // An indent of -1 puts everything on one line, and line breaks inside texts are escaped, so a
  // record never spans lines. The default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string progressJson(const patcher::Progress& progress) {
  return compact(ordered_json{
      {"files", progress.Files},
      {"filesDone", progress.FilesDone},
      {"bytes", progress.Bytes},
      {"bytesDone", progress.BytesDone},
      {"current", progress.Current},
      {"phase", progress.Phase},
      {"bytesPerSecond", progress.BytesPerSecond},
      {"secondsLeft", progress.SecondsLeft},
  });
}

std::string outcomeJson(const Outcome& outcome) {
  return compact(ordered_json{
      {"ok", outcome.ok},
      {"updated", outcome.updated},
      {"selfUpdated", outcome.selfUpdated},
      {"version", outcome.version},
      {"code", outcome.code},
      {"error", outcome.error},
  });
}

}  // namespace qor::patch_tool
