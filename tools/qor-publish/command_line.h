// The command line of qor-publish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::publish_tool {

inline constexpr std::string_view kUsage =
    "usage: qor-publish --root DIR --version V [--keep PATH]... [--out FILE]\n"
    "  --root DIR    the client folder to publish\n"
    "  --version V   the release label written into the manifest\n"
    "  --keep PATH   a file (\"/\"-separated, relative to DIR) that players may change: it is\n"
    "                only fetched when missing, never checked or replaced; repeatable\n"
    "  --out FILE    where to write the manifest (default: stdout)\n"
    "Left out: userdata/, *.qorpart, .qorwrite-*, QorLauncher.log, QorLauncher.dev.json,\n"
    "QorLauncher.old, QorLauncher.new and FILE itself.\n"
    "Exit status: 0 written, 1 failed, 2 bad usage.\n";

struct CommandLine {
  bool help = false;
  std::string root;
  std::string version;
  std::vector<std::string> keep;
  std::string out;  // empty: stdout
};

// Reads argv. Fails with the problem to show above the usage text: an unknown argument, a
// missing or empty value, --root, --version or --out given twice, or --root or --version missing.
[[nodiscard]] Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

}  // namespace qor::publish_tool
