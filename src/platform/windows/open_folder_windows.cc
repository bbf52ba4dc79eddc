// Showing a folder in the file explorer.
#include <windows.h>

#include <string>

#include "base/win32.h"
#include "platform/platform.h"

namespace qor::platform {
namespace {

// The explorer of this Windows installation. Searched for by name, the first match would be a
// file of that name beside the launcher, that is, in the game's folder.
std::string explorerPath() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetWindowsDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return "explorer.exe";
  return win32::narrow(std::wstring_view(folder, length)) + "\\explorer.exe";
}

}  // namespace

void openFolder(const std::string& folder) {
  // The folder in its Windows form: "\" separators, so that no path can read as one of the
  // explorer's "/" switches.
  std::string path = folder;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  (void)spawnDetached(explorerPath(), {path}, "");
}

}  // namespace qor::platform
