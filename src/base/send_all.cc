/*
 * Repeats send() until all bytes are taken, dropping the sent part each time; empty data returns 0
 * without a call.
 */
#include "base/send_all.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace qor {

int sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace qor
