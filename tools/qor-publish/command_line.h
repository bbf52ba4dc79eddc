// The command line of qor-publish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::publish_tool {

inline constexpr std::string_view kUsage =
    "usage: qor-publish --root DIR --version V [--keep PATH]... [--out FILE [--sign-key KEY]]\n"
    "       qor-publish --new-key KEY\n"
    "  --root DIR      the client folder to publish\n"
    "  --version V     the release label written into the manifest\n"
    "  --keep PATH     a file (\"/\"-separated, relative to DIR) that players may change: it is\n"
    "                  only fetched when missing, never checked or replaced; repeatable\n"
    "  --out FILE      where to write the manifest (default: stdout); the chunk lists of the\n"
    "                  files of 8 MiB or more go to the folder \"chunks\" beside it, which\n"
    "                  keeps nothing else\n"
    "  --sign-key KEY  also write FILE.sig: the base64 Ed25519 signature of FILE's bytes by the\n"
    "                  private key in the PEM file KEY\n"
    "  --new-key KEY   write a new Ed25519 private key to KEY (mode 0600, never replacing a\n"
    "                  file) and print its public key, the build's QOR_RELEASE_KEY, last\n"
    "Left out: userdata/, *.qorpart, .qorwrite-*, QorLauncher.log, QorLauncher.dev.json,\n"
    "QorLauncher.old, QorLauncher.new, FILE and FILE.sig.\n"
    "Exit status: 0 written, 1 failed, 2 bad usage.\n";

struct CommandLine {
  bool help = false;
  std::string root;
  std::string version;
  std::vector<std::string> keep;
  std::string out;      // empty: stdout
  std::string signKey;  // empty: no signature
  std::string newKey;   // set: only make a key
};

// Reads argv. Fails with the problem to show above the usage text: an unknown argument, a
// missing or empty value, an option other than --keep given twice, --root or --version missing,
// --sign-key without --out, or --new-key with any other option.
[[nodiscard]] Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

}  // namespace qor::publish_tool
