// The command line of qor-publish.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::publish_tool {

inline constexpr std::string_view kUsage =
    "usage: qor-publish --root DIR --version V [--keep PATH]... [--release N] [--expires DAYS]\n"
    "                   [--out FILE [--sign-key KEY]]\n"
    "       qor-publish --new-key KEY\n"
    "  --root DIR      the client folder to publish\n"
    "  --version V     the release label written into the manifest\n"
    "  --keep PATH     a file (\"/\"-separated, relative to DIR) that players may change: it is\n"
    "                  only fetched when missing, never checked or replaced; repeatable\n"
    "  --release N     the release number (1 to 2^53-1), which must grow from release to\n"
    "                  release: a signed launcher refuses a lower one than it installed. Refused\n"
    "                  unless above the number of the manifest already at FILE. Default: the\n"
    "                  time in seconds since 1970, or that manifest's number + 1 if not above\n"
    "                  it. Re-publishing older files (a revert) is a new, higher release\n"
    "  --expires DAYS  the manifest expires DAYS days (1 to 3650) from now: a signed launcher\n"
    "                  then refuses it, so publish or sign a new release before. Default: never\n"
    "  --out FILE      where to write the manifest (default: stdout), with a modification time\n"
    "                  a whole second later than the file it replaces and any earlier run's,\n"
    "                  so that nginx never gives two manifests one entity tag. The chunk lists\n"
    "                  of the files of 8 MiB or more go to the folder \"chunks\" beside it, which\n"
    "                  must not lie inside DIR (when a list is needed) nor hold DIR; of its\n"
    "                  files only the chunk lists that qor-publish wrote and no longer needs\n"
    "                  are ever removed\n"
    "  --sign-key KEY  also write FILE.sig: the base64 Ed25519 signature of FILE's bytes by the\n"
    "                  private key in the PEM file KEY, which must not lie inside DIR (a warning\n"
    "                  when its group or others may read it)\n"
    "  --new-key KEY   write a new Ed25519 private key to KEY (mode 0600, never replacing a\n"
    "                  file) and print its public key, the build's QOR_RELEASE_KEY, last\n"
    "Left out: userdata/, *.qorpart, .qorwrite-*, QorLauncher.log, QorLauncher.dev.json,\n"
    "QorLauncher.old, QorLauncher.new, FILE and FILE.sig.\n"
    "Exit status: 0 written, 1 failed, 2 bad usage or refused paths or release number.\n";

// The highest --release: the largest integer that every JSON reader keeps exact.
inline constexpr std::int64_t kMaxRelease = (std::int64_t{1} << 53) - 1;
// The furthest --expires, in days.
inline constexpr int kMaxExpiresDays = 3650;

struct CommandLine {
  bool help = false;
  std::string root;
  std::string version;
  std::vector<std::string> keep;
  std::string out;           // empty: stdout
  std::string signKey;       // empty: no signature
  std::string newKey;        // set: only make a key
  std::int64_t release = 0;  // 0: the time of publishing, in seconds since 1970
  int expiresDays = 0;       // 0: the manifest never expires
};

// Reads argv. Fails with the problem to show above the usage text: an unknown argument, a
// missing or empty value, an option other than --keep given twice, --root or --version missing,
// --sign-key without --out, --release other than an integer from 1 to kMaxRelease, --expires
// other than an integer from 1 to kMaxExpiresDays, or --new-key with any other option.
[[nodiscard]] Result<CommandLine> parseCommandLine(int argc, const char* const* argv);

}  // namespace qor::publish_tool
