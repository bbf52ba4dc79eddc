// TCP on 127.0.0.1, where every server a test talks to listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"

namespace qor::testing {

inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A connection to 127.0.0.1:port; an empty one when it fails, with the errno in `*error` when
// given.
inline UniqueFd connectLoopback(int port, int* error = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopbackAddress(port);
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = errno;
    return UniqueFd();
  }
  if (error) *error = 0;
  return fd;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool acceptsConnections(int port) { return connectLoopback(port).valid(); }

// A port on 127.0.0.1 that was free a moment ago: bound by the system and released at once, so
// a server may take it (or another program may, in between) and a connection to it is refused
// until then. Throws when no port can be had.
inline int freeLoopbackPort() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  return ntohs(address.sin_port);
}

// An http:// base URL on 127.0.0.1 where nothing listens: connections to it are refused.
inline std::string refusedBaseURL() {
  return "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
}

}  // namespace qor::testing
