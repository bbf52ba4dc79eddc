// The running executable's path, which may be longer than MAX_PATH.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/path.h"
#include "base/win32.h"
#include "platform/platform.h"

namespace qor::platform {
namespace {

// Windows paths reach at most 32,767 UTF-16 units.
constexpr DWORD kLongestPath = 32768;

// A Windows path in this program's form: "/"-separated, without the long-path prefix.
std::string programPath(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    path = path.substr(4);
  }
  std::string text = win32::narrow(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), size);
    if (got == 0) return fail(win32::lastError("GetModuleFileNameW"));
    // A path that filled the buffer may have been cut short: only a shorter one is whole.
    if (got < size) {
      path.resize(got);
      return programPath(std::move(path));
    }
    if (size >= kLongestPath) return fail(std::string("GetModuleFileNameW: path too long"));
    path.resize(std::min<DWORD>(size * 2, kLongestPath));
  }
}

}  // namespace qor::platform
