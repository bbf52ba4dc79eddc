#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "platform/platform.h"

namespace qor::platform {
namespace {

// The kernel's ceiling on descriptors per process: an unlimited hard limit cannot be the soft
// one, this can.
rlim_t kernelCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (!(file >> ceiling) || ceiling == 0) return 1024 * 1024;
  return static_cast<rlim_t>(ceiling);
}

}  // namespace

Status raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(Error::fromErrno("reading the open file limit", errno));
  }
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernelCeiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return {};
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail(Error::fromErrno("raising the open file limit", errno));
  }
  return {};
}

}  // namespace qor::platform
