/*
 * Keeps the download limit in a one-key JSON file in the state folder. Loading turns each failed
 * check into 0, so a missing or damaged file reads as no limit; saving creates the folder first
 * and reports a failure through its status.
 */
#include "launcher/download_limit.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace qor::launcher {
namespace {

// The file holds one small record: anything longer is not one of ours.
constexpr std::size_t kFileLimit = 4u << 10;

std::string limitPath(const std::string& stateFolder) {
  return joinPath(stateFolder, "launcher.json");
}

}  // namespace

std::int64_t loadDownloadLimit(const std::string& stateFolder) {
  auto text = readFile(limitPath(stateFolder), kFileLimit);
  if (!text) return 0;
  auto value = json::parseWhole(*text);
  if (!value || !value->is_object()) return 0;
  const auto found = value->find("downloadLimit");
  if (found == value->end() || !found->is_number_integer()) return 0;
  const auto limit = found->get<std::int64_t>();
  // Out of range counts as unusable and is not clamped: 1048577 loads as 0, not as 1048576.
  return limit >= 0 && limit <= kMaxDownloadLimit ? limit : 0;
}

qor::Status saveDownloadLimit(const std::string& stateFolder, std::int64_t kibPerSecond) {
  if (auto made = makeDirs(stateFolder); !made) return made;
  const nlohmann::ordered_json record = {{"downloadLimit", kibPerSecond}};
  return writeFileAtomic(limitPath(stateFolder), json::dump(record));
}

}  // namespace qor::launcher
