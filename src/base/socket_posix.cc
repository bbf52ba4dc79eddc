/*
 * Maps the shared socket interface onto Linux calls, where codes are plain errno values and need
 * no translation. Sockets and the wake-up eventfd are both descriptors, so one poll() in
 * waitSockets covers them together.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/socket.h"

namespace qor {

void closeSocket(NativeSocket socket) noexcept {
  if (socket >= 0) ::close(socket);
}

Status startSockets() { return {}; }

int lastSocketError() noexcept { return errno; }

Error socketError(std::string_view context, int code) { return Error::fromErrno(context, code); }

std::string socketErrnoText(int errnum) { return std::generic_category().message(errnum); }

bool isInterrupted(int code) noexcept { return code == EINTR; }

// POSIX lets the two names have different values, so both are tested.
bool isWouldBlock(int code) noexcept { return code == EAGAIN || code == EWOULDBLOCK; }

bool isConnectPending(int code) noexcept { return code == EINPROGRESS; }

Result<UniqueSocket> openSocket(int family, int type, int protocol, bool nonBlocking) {
  // The flags are set as the socket is created: with a later fcntl, a program started by another
  // thread in between could inherit it.
  UniqueSocket socket(
      ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol));
  if (!socket) return fail(socketError("socket", errno));
  return socket;
}

UniqueSocket acceptSocket(NativeSocket listener, int* error) {
  for (;;) {
    UniqueSocket client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    // Only EINTR goes round again; any other failure returns an empty socket with its errno.
    if (client || errno != EINTR) {
      *error = client ? 0 : errno;
      return client;
    }
  }
}

int setNonBlocking(NativeSocket socket, bool on) noexcept {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK changes.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int connectOutcome(NativeSocket socket) noexcept {
  int err = 0;
  socklen_t length = sizeof err;
  // A failed query is reported like a failed connect. A successful one also clears the pending
  // error, so a second call would return 0.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
  return err;
}

void setNoDelay(NativeSocket socket) noexcept {
  const int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int shutdownSocket(NativeSocket socket, ShutDirection direction) noexcept {
  const int how = direction == ShutDirection::kReceive ? SHUT_RD
                  : direction == ShutDirection::kSend  ? SHUT_WR
                                                       : SHUT_RDWR;
  return ::shutdown(socket, how) == 0 ? 0 : errno;
}

std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer, std::size_t size) noexcept {
  return ::recv(socket, buffer, size, 0);
}

std::ptrdiff_t sendNow(NativeSocket socket, std::string_view data) noexcept {
  // MSG_DONTWAIT applies to this call alone and leaves the socket's own mode as it was.
  return ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool hasPendingBytes(NativeSocket socket) noexcept {
  char byte;
  // A peek leaves the byte to the reader; at the end of the stream the peer has said nothing.
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int waitSockets(std::span<SocketWait> sockets, int timeoutMs) noexcept {
  // Up to four sockets are waited on without a heap allocation. Five or more use the vector, whose
  // failure must become ENOMEM here because an exception can't leave a noexcept function.
  std::array<pollfd, 4> small{};
  std::vector<pollfd> large;
  pollfd* fds = small.data();
  if (sockets.size() > small.size()) {
    try {
      large.resize(sockets.size());
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
    fds = large.data();
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short events =
        static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0));
    fds[i] = {.fd = sockets[i].socket, .events = events, .revents = 0};
  }
  const int ready = ::poll(fds, sockets.size(), timeoutMs);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // poll() reports POLLERR and POLLHUP even when not asked for, so a failed connect sets `ready`
    // too. After a timeout or an error every flag is cleared. An interrupted wait returns -1 with
    // EINTR and is not restarted.
    sockets[i].ready = ready > 0 && fds[i].revents != 0;
  }
  return ready;
}

Result<WakeSignal> WakeSignal::make() {
  // The counter starts at 0, which is not readable; raise() adds 1, and it stays readable until it
  // is read. Being non-blocking, a raise on a full counter fails instead of waiting.
  UniqueSocket fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(Error::fromErrno("eventfd", errno));
  return WakeSignal(std::move(fd));
}

void WakeSignal::raise() const noexcept { (void)::eventfd_write(socket_.get(), 1); }

int sendAll(NativeSocket socket, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    // On failure only the code comes back, not how many bytes had already gone out.
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace qor
