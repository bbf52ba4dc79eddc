// The tools the end-to-end suites run: the ones built beside them, or the commands the
// environment names in QOR_PATCH_COMMAND and QOR_PUBLISH_COMMAND, words split at spaces
// ("/usr/bin/wine .../qor-patch.exe": the Windows stage runs these suites against the Windows
// programs under Wine, with nginx native).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qor::testing {

// argv for the command in the environment variable `variable`, else for `builtPath`, followed
// by `args`.
inline std::vector<std::string> toolArgv(const char* variable, const char* builtPath,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* command = std::getenv(variable); command && *command) {
    std::istringstream words(command);
    for (std::string word; words >> word;) argv.push_back(word);
  } else {
    argv.push_back(builtPath);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

#ifdef QOR_PATCH_TOOL
inline std::vector<std::string> patchToolArgv(const std::vector<std::string>& args) {
  return toolArgv("QOR_PATCH_COMMAND", QOR_PATCH_TOOL, args);
}
#endif

#ifdef QOR_PUBLISH_TOOL
inline std::vector<std::string> publishToolArgv(const std::vector<std::string>& args) {
  return toolArgv("QOR_PUBLISH_COMMAND", QOR_PUBLISH_TOOL, args);
}
#endif

}  // namespace qor::testing
