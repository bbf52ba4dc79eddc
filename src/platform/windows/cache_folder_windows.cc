// The user's local application-data folder, where rebuildable data goes.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <string>

#include "base/win32.h"
#include "platform/platform.h"

namespace qor::platform {

Result<std::string> userCacheFolder() {
  wchar_t* folder = nullptr;
  const HRESULT result =
      ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  // The folder's text is the caller's to free, on failure too.
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(result) || folder == nullptr || *folder == L'\0') {
    return fail(win32::errorOf("local application-data folder",
                               static_cast<std::uint32_t>(HRESULT_CODE(result))));
  }
  std::string path = win32::narrow(folder);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace qor::platform
