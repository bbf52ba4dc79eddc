// Setting the process's environment from a test, on every system: on Windows through the wide
// calls, which the system's own readers (and _wgetenv) see, with UTF-8 values kept as they are.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <filesystem>
#endif

namespace qor::testing {

// The variable that names the user's cache folder: $XDG_CACHE_HOME, or %LOCALAPPDATA% on Windows.
#ifdef _WIN32
inline constexpr const char* kCacheVariable = "LOCALAPPDATA";
#else
inline constexpr const char* kCacheVariable = "XDG_CACHE_HOME";
#endif

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  const std::filesystem::path wideName(std::u8string(name.begin(), name.end()));
  const std::filesystem::path wideValue(std::u8string(value.begin(), value.end()));
  ::_wputenv_s(wideName.c_str(), wideValue.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
  const std::filesystem::path wideName(std::u8string(name.begin(), name.end()));
  ::_wputenv_s(wideName.c_str(), L"");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace qor::testing
