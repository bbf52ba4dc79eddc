// Free space on a folder's volume.
#include <windows.h>

#include <string>

#include "base/win32.h"
#include "platform/platform.h"

namespace qor::platform {

Result<std::int64_t> freeDiskBytes(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return fail(std::string("invalid argument"));
  auto wide = win32::widenPath(folder);
  if (!wide)
    return fail(Error("free space of " + folder + ": " + wide.error().message(), {wide.error()}));
  // The first figure is what this user may still write, quotas included; the volume's own free
  // space can be more.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
    return fail(win32::lastError("free space of " + folder));
  }
  if (available.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace qor::platform
