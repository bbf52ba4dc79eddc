#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/format.h"
#include "tunnel/listener.h"

namespace qor::tunnel {
namespace {

Error listenError(const char* call, int code) {
  return socketError(format("listen tcp 127.0.0.1:0: %s", call), code);
}

}  // namespace

Result<Listener> Listener::loopback() {
  auto fd = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return fail(errorf("listen tcp 127.0.0.1:0: %w", fd.error()));

  // Without it another program could bind the same port with SO_REUSEADDR and take over
  // connections meant for the relay.
  const BOOL exclusive = TRUE;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return fail(listenError("setsockopt", ::WSAGetLastError()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(listenError("bind", ::WSAGetLastError()));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    return fail(listenError("listen", ::WSAGetLastError()));
  }
  int length = sizeof address;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(listenError("getsockname", ::WSAGetLastError()));
  }
  return Listener(std::move(*fd), ntohs(address.sin_port));
}

Listener::~Listener() {
  // A handle closed by shutdown() may already belong to another socket.
  if (stopped_) (void)fd_.release();
}

Result<UniqueSocket> Listener::accept() const {
  int error = 0;
  UniqueSocket client = acceptSocket(fd_.get(), &error);
  if (client) return client;
  return fail(socketError(format("accept tcp 127.0.0.1:%d", port_), error));
}

Status Listener::shutdown() {
  // shutdown() does not wake a thread blocked in accept() here; closing the socket does. The
  // handle stays in fd_ (the accepting thread may still be reading it) and close() leaves it.
  if (stopped_) return {};
  stopped_ = true;
  if (::closesocket(fd_.get()) != 0) {
    return fail(socketError(format("close tcp 127.0.0.1:%d", port_), ::WSAGetLastError()));
  }
  return {};
}

Status Listener::close() {
  const NativeSocket socket = fd_.release();
  if (!stopped_ && socket != kInvalidSocket && ::closesocket(socket) != 0) {
    return fail(socketError(format("close tcp 127.0.0.1:%d", port_), ::WSAGetLastError()));
  }
  return {};
}

}  // namespace qor::tunnel
