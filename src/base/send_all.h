// Writing to a connected socket whose peer may leave at any moment.
#pragma once

#include <string_view>

namespace qor {

// Sends every byte of `data` on the blocking socket `fd`, retrying short sends and EINTR. A peer
// that has gone is a failure (EPIPE or ECONNRESET), never a SIGPIPE. Returns 0 or the errno.
[[nodiscard]] int sendAll(int fd, std::string_view data);

}  // namespace qor
