#include <cstdlib>
#include <string>

#include "base/path.h"
#include "platform/platform.h"

namespace qor::platform {

Result<std::string> userCacheFolder() {
  // XDG_CACHE_HOME must be absolute to count: a relative one is ignored.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return cache;
  if (const char* home = std::getenv("HOME"); home && *home) return joinPath(home, ".cache");
  return fail(std::string("no cache folder: neither XDG_CACHE_HOME nor HOME is set"));
}

}  // namespace qor::platform
