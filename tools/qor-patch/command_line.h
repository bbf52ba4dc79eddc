// The command line of qor-patch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::patch_tool {

inline constexpr std::string_view kUsage =
    "usage: qor-patch --root DIR [--api URL] [--workers N] [--stall-timeout SECONDS]\n"
    "                 [--progress bar|json|none] [--release-key BASE64]\n"
    "                 [--limit KIB_PER_SECOND] [--verify] [--mirror URL]...\n"
    "  --root DIR       the client folder to bring up to date (created when missing)\n"
    "  --api URL        the API base of the patch service; default: the build's endpoint, or\n"
    "                   QorLauncher.dev.json in DIR for a development build\n"
    "  --workers N      parallel downloads, 1 to 64 (default 4)\n"
    "  --stall-timeout SECONDS\n"
    "                   a transfer that receives nothing for this long fails and is retried\n"
    "                   from where it stopped, 1 to 3600 (default 30)\n"
    "  --progress MODE  bar: a live bar on stderr (default when stderr is a terminal)\n"
    "                   json: one JSON line per progress report on stdout\n"
    "                   none: no progress (default otherwise)\n"
    "  --release-key BASE64\n"
    "                   take the manifest only when it is signed by this key (base64 of 32\n"
    "                   bytes, as qor-publish --new-key prints it); default: the build's key\n"
    "  --limit KIB_PER_SECOND\n"
    "                   the download limit shared by all workers, 0 to 1048576 (default 0:\n"
    "                   none)\n"
    "  --verify         trust nothing remembered about the folder: hash every file and\n"
    "                   replace whatever differs\n"
    "  --mirror URL     an http:// or https:// base that also serves the release's files;\n"
    "                   repeatable, up to 16, tried in order before the API base, which\n"
    "                   alone serves the manifest. Default: the endpoint's mirrors when\n"
    "                   --api is not given, else none\n"
    "The last line on stdout is always one JSON object with the outcome.\n"
    "Exit status: 0 updated, 1 failed, 2 bad usage.\n";

// More download workers than this only open more connections to the same service.
inline constexpr int kMaxWorkers = 64;
// A service silent for an hour is gone; a longer limit would only hide it.
inline constexpr int kMaxStallSeconds = 3600;
// The launcher's own bound for its download limit: 1 GiB per second.
inline constexpr int kMaxLimitKiB = 1'048'576;

enum class ProgressMode { kBar, kJson, kNone };

struct CommandLine {
  bool help = false;
  std::string root;
  std::string api;       // without a trailing "/"; empty: the endpoint of this build
  int workers = 0;       // 0: the engine's default
  int stallSeconds = 0;  // 0: the engine's default
  std::optional<ProgressMode> progress;  // unset: a bar when stderr is a terminal
  std::string releaseKey;                // empty: the build's key
  std::int64_t limitKiB = 0;             // KiB per second; 0: none
  bool verify = false;                   // hash every file, trusting no index entry
  std::vector<std::string> mirrors;      // in order, without a trailing "/"; none: see kUsage
};

// Reads argv. Fails with the problem to show above the usage text: an unknown argument, a
// missing or empty value, an option given twice, a worker count that is not an integer from 1
// to kMaxWorkers, a stall limit that is not an integer from 1 to kMaxStallSeconds, an unknown
// progress mode, a release key that is not base64 of 32 bytes, a limit that is not an integer
// from 0 to kMaxLimitKiB, --verify given twice, a mirror the endpoint record would refuse
// ("--mirror <quoted, without credentials> <reason>", see endpoint::checkMirrorURL) or more
// than endpoint::kMaxMirrors of them, or no --root.
[[nodiscard]] Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

}  // namespace qor::patch_tool
