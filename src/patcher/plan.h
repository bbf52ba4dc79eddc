// Planning: which manifest files the client folder lacks or holds with other content.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// What stands where a planned file must go and is removed as part of putting it in place.
struct Obstacle {
  std::string local;    // its local path
  bool folder = false;  // a folder at the file's own path; else a plain file where a folder of
                        // the file's path must be
};

struct Plan {
  std::vector<File> files;                    // to download, in manifest order
  std::int64_t totalBytes = 0;                // the sum of their sizes
  std::map<std::string, Obstacle> obstacles;  // by manifest path, of planned files only
  std::vector<Error> failures;  // of files that fail alone, in manifest order; none is planned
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
// failing with kCanceled; it also ends the reading of a file under way.
// Anything but a regular file (a FIFO, a device, a link to one) is planned without being read,
// and a file found up to date loses the partial file an interrupted run left beside it.
//
// Some files fail alone instead, into Plan::failures, while the others are judged as ever:
// - a name the file system cannot store (too long);
// - two manifest paths that reach one entry of one folder (a folder linked into another, or, with
//   `foldCase`, names that differ only in case): both fail, in one failure naming both, since one
//   copy cannot hold both contents;
// - an obstacle that cannot go: where the file must be, a folder that is a link, or that holds
//   files the manifest lists; where one of its folders must be, a listed file or anything but a
//   plain file. An obstacle that can go (a real folder holding no listed file, a plain file that
//   is not listed) plans the file with its Plan::obstacles entry.
[[nodiscard]] Result<Plan> plan(const Manifest& manifest, const std::string& root, Index& index,
                                const CheckProgress& onCheck, const Warn& warn = warnToStderr,
                                std::stop_token stop = {}, bool foldCase = false);

}  // namespace qor::patcher
