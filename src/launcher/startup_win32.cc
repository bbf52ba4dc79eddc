/*
 * Finds the web view's data folder and reads and sets environment variables through the wide
 * Windows calls, converting between UTF-8 and UTF-16 on the way.
 */
#include <windows.h>

#include <algorithm>

#include "base/path.h"
#include "base/win32.h"
#include "launcher/startup.h"

namespace qor::launcher {

std::string webviewDataDir() {
  auto local = environmentValue("LOCALAPPDATA");
  if (!local || local->empty()) return "QorLauncher";
  std::replace(local->begin(), local->end(), '\\', '/');
  return joinPath(*local, "QorLauncher");
}

std::optional<std::string> environmentValue(const std::string& name) {
  auto wideName = win32::widen(name);
  if (!wideName) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    // Zero stands for an empty value as well as for a failure, so the last error, cleared before
    // the call, tells an unset variable apart.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: the answer is the size it needs, its terminating zero included.
    if (length >= value.size()) {
      if (length > 32768) return std::nullopt;
      // A value of 300 characters first answers 301; the buffer grows to that, and the next call
      // answers 300, which is below the size and ends the loop.
      value.resize(length);
      continue;
    }
    value.resize(length);
    return win32::narrow(value);
  }
}

bool setEnvironmentValue(const std::string& name, const std::string& value) {
  auto wideName = win32::widen(name);
  auto wideValue = win32::widen(value);
  return wideName && wideValue &&
         ::SetEnvironmentVariableW(wideName->c_str(), wideValue->c_str()) != 0;
}

}  // namespace qor::launcher
