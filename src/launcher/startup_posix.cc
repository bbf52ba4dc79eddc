/*
 * Finds the web view's data folder and reads and sets environment variables through the C library,
 * passing the bytes on unconverted.
 */
#include <cstdlib>

#include "base/path.h"
#include "launcher/startup.h"

namespace qor::launcher {

std::string webviewDataDir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return joinPath(data, "QorLauncher");
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return joinPath(home, ".local/share/QorLauncher");
  }
  return "QorLauncher";
}

std::optional<std::string> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool setEnvironmentValue(const std::string& name, const std::string& value) {
  // The 1 replaces an existing value, which startLauncher needs: it resets "VEYL_CLIENT_DIR" only
  // when that is already set.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace qor::launcher
