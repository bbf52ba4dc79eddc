/*
 * Opens a listening socket on the loopback address and ends it in two steps. shutdown() wakes a
 * thread blocked in accept() but keeps the descriptor number taken, so that thread cannot reach an
 * unrelated, newer file. close() then gives the number back, once no thread is accepting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"
#include "tunnel/listener.h"

namespace qor::tunnel {
namespace {

Error listenError(const char* call) {
  return Error::fromErrno(format("listen tcp 127.0.0.1:0: %s", call), errno);
}

}  // namespace

Result<Listener> Listener::loopback() {
  // SOCK_CLOEXEC takes effect as the socket is created, so a program started meanwhile by another
  // thread cannot inherit it.
  UniqueSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(listenError("socket"));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(listenError("bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(listenError("listen"));

  // bind() was given port 0, so the port the kernel chose is read back, in network byte order.
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(listenError("getsockname"));
  }
  return Listener(std::move(fd), ntohs(address.sin_port));
}

Listener::~Listener() = default;

Result<UniqueSocket> Listener::accept() const {
  int error = 0;
  UniqueSocket client = acceptSocket(fd_.get(), &error);
  if (client) return client;
  return fail(socketError(format("accept tcp 127.0.0.1:%d", port_), error));
}

Status Listener::shutdown() {
  // On a listening socket this leaves the listening state: the port refuses new connections and
  // a thread blocked in accept() wakes with an error, while the descriptor stays valid.
  stopped_ = true;
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0) {
    return fail(Error::fromErrno(format("close tcp 127.0.0.1:%d", port_), errno));
  }
  return {};
}

Status Listener::close() {
  // Released first, so the destructor does not close the same number again, even when close()
  // fails.
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) {
    return fail(Error::fromErrno(format("close tcp 127.0.0.1:%d", port_), errno));
  }
  return {};
}

}  // namespace qor::tunnel
