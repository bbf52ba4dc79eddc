// The qor-patch the end-to-end suites run: the one built beside them, or the command the
// environment names in QOR_PATCH_COMMAND, words split at spaces ("wine .../qor-patch.exe": the
// Windows stage runs these suites against the Windows build under Wine, with nginx and the
// publisher native).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qor::testing {

// argv for qor-patch followed by `args`.
inline std::vector<std::string> patchToolArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* command = std::getenv("QOR_PATCH_COMMAND"); command && *command) {
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
  } else {
    argv.push_back(QOR_PATCH_TOOL);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace qor::testing
