// The JSON lines qor-patch prints on stdout: progress records and the final outcome.
#pragma once

#include <cstdint>
#include <string>

#include "patcher/update.h"

namespace qor::patch_tool {

// What one run came to; the last line on stdout.
struct Outcome {
  bool ok = false;
  std::int64_t updated = 0;
  bool selfUpdated = false;
  std::string version;
  std::string code;   // a failure code of the update command; empty on success
  std::string error;  // the failure's text; empty on success
};

// {"files":N,"filesDone":N,"bytes":N,"bytesDone":N,"current":"…","phase":"…",
//  "bytesPerSecond":N,"secondsLeft":N}, no newline: the engine's own speed and time left.
std::string progressJson(const patcher::Progress& progress);

// {"ok":…,"updated":…,"selfUpdated":…,"version":…,"code":…,"error":…}, no newline.
std::string outcomeJson(const Outcome& outcome);

}  // namespace qor::patch_tool
