// Planning: which manifest files the client folder lacks or holds with other content.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "patcher/index.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// Called with (files judged so far, manifest files), never concurrently, counts increasing.
using CheckProgress = std::function<void(std::int64_t checked, std::int64_t total)>;

// Receives a line about a manifest entry that was left out (an unsafe path).
using Warn = std::function<void(const std::string& line)>;

// Writes `line` to standard error behind a "2006/01/02 15:04:05 " time prefix.
void warnToStderr(const std::string& line);

struct Plan {
  std::vector<File> files;      // to download, in manifest order
  std::int64_t totalBytes = 0;  // the sum of their sizes
};

inline constexpr int kHashWorkers = 8;

// Judges every manifest file: unsafe paths are skipped (and reported to `warn`), missing files
// are planned, "keep" files that exist are left alone, files whose length and modification time
// match their index entry are judged by the entry's digest without being read, and the rest are
// hashed by eight workers, renewing their index entries. The judging without reading is spread
// over the same number of workers; its outcome, warnings and the first progress report (all on
// the caller's thread) are those of judging the files one by one in manifest order. The first
// failure to query or hash a file ends planning with that failure; the entries learned until
// then stay in `index`. A stop request ends planning after the files being queried or hashed,
// failing with kCanceled.
[[nodiscard]] Result<Plan> plan(const Manifest& manifest, const std::string& root, Index& index,
                                const CheckProgress& onCheck, const Warn& warn = warnToStderr,
                                std::stop_token stop = {});

}  // namespace qor::patcher
