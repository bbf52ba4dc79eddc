/*
 * Computes the bytes an unprivileged user can still write from the block counts of statvfs, capped
 * at the largest int64.
 */
#include "free_space.h"

#include <sys/statvfs.h>

#include <limits>

namespace qor::patch_tool {

Result<std::int64_t> availableBytes(const std::string& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return fail(sysError("statvfs " + folder));
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  const unsigned long long blocks = volume.f_bavail;
  const unsigned long long blockSize = volume.f_frsize;
  // Dividing the maximum avoids a product that would wrap; the zero test protects that division.
  if (blockSize != 0 && blocks > kMax / blockSize) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(blocks * blockSize);
}

}  // namespace qor::patch_tool
