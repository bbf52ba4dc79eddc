// winsock2.h includes windows.h after Winsock 2's own declarations; windows.h first would bring
// in the first Winsock's, which clash with them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "base/socket.h"
#include "base/win32.h"

namespace qor {
namespace {

// The socket a UniqueSocket owns is a SOCKET whatever the header calls it.
static_assert(sizeof(NativeSocket) == sizeof(SOCKET));
static_assert(kInvalidSocket == INVALID_SOCKET);

// Winsock's codes lie between these (WSABASEERR and the last of the name-service codes).
constexpr int kFirstWinsockCode = WSABASEERR;
constexpr int kLastWinsockCode = WSABASEERR + 1200;

void keepFromChildren(NativeSocket socket) {
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

void closeSocket(NativeSocket socket) noexcept {
  if (socket != kInvalidSocket) ::closesocket(socket);
}

Status startSockets() {
  // A function-local static: the first caller starts Winsock, every other one waits for it and
  // shares its outcome. The library stays started until the process ends.
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return fail(win32::errorOf("start Winsock", static_cast<DWORD>(started)));
  return {};
}

int lastSocketError() noexcept { return ::WSAGetLastError(); }

Error socketError(std::string_view context, int code) {
  return win32::errorOf(context, static_cast<DWORD>(code));
}

std::string socketErrnoText(int errnum) {
  for (int code = kFirstWinsockCode; code <= kLastWinsockCode; ++code) {
    if (win32::errnoOf(static_cast<DWORD>(code)) == errnum) {
      return win32::errorOf("", static_cast<DWORD>(code)).message();
    }
  }
  return std::generic_category().message(errnum);
}

// No signal interrupts a Winsock call: WSAEINTR means that the call was cancelled (a shutdown
// from another thread), which must end the caller's loop rather than be retried.
bool isInterrupted(int) noexcept { return false; }

bool isWouldBlock(int code) noexcept { return code == WSAEWOULDBLOCK; }

bool isConnectPending(int code) noexcept {
  return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

Result<UniqueSocket> openSocket(int family, int type, int protocol, bool nonBlocking) {
  if (auto started = startSockets(); !started) return fail(started.error());
  UniqueSocket socket(::WSASocketW(family, type, protocol, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return fail(socketError("socket", ::WSAGetLastError()));
  // Older systems ignore the flag above.
  keepFromChildren(socket.get());
  if (nonBlocking) {
    if (const int code = setNonBlocking(socket.get(), true); code != 0) {
      return fail(socketError("socket", code));
    }
  }
  return socket;
}

UniqueSocket acceptSocket(NativeSocket listener, int* error) {
  UniqueSocket client(::accept(listener, nullptr, nullptr));
  if (client) {
    keepFromChildren(client.get());
    *error = 0;
  } else {
    *error = ::WSAGetLastError();
  }
  return client;
}

int setNonBlocking(NativeSocket socket, bool on) noexcept {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(socket, FIONBIO, &mode) == 0 ? 0 : ::WSAGetLastError();
}

int connectOutcome(NativeSocket socket) noexcept {
  int err = 0;
  int length = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) != 0) {
    err = ::WSAGetLastError();
  }
  return err;
}

void setNoDelay(NativeSocket socket) noexcept {
  const BOOL on = TRUE;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
}

int shutdownSocket(NativeSocket socket, ShutDirection direction) noexcept {
  const int how = direction == ShutDirection::kReceive ? SD_RECEIVE
                  : direction == ShutDirection::kSend  ? SD_SEND
                                                       : SD_BOTH;
  const int result = ::shutdown(socket, how) == 0 ? 0 : ::WSAGetLastError();
  // Unlike on POSIX systems, shutdown() leaves a thread blocked in recv() or send() waiting.
  // Cancelling the socket's pending calls (made by any thread) wakes it with an error, and any
  // later call fails at once since the direction is shut.
  if (direction != ShutDirection::kSend) {
    (void)::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
  }
  return result;
}

std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer, std::size_t size) noexcept {
  const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int got = ::recv(socket, buffer, chunk, 0);
  return got == SOCKET_ERROR ? -1 : got;
}

std::ptrdiff_t sendNow(NativeSocket socket, std::string_view data) noexcept {
  // Winsock has no per-call "do not wait": the socket is non-blocking for the call only. Its
  // owner is the one thread that sends on it, so nobody else sees the mode change.
  if (const int code = setNonBlocking(socket, true); code != 0) {
    ::WSASetLastError(code);
    return -1;
  }
  const int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  const int sent = ::send(socket, data.data(), chunk, 0);
  const int code = ::WSAGetLastError();
  (void)setNonBlocking(socket, false);
  if (sent == SOCKET_ERROR) {
    ::WSASetLastError(code);
    return -1;
  }
  return sent;
}

bool hasPendingBytes(NativeSocket socket) noexcept {
  u_long waiting = 0;
  return ::ioctlsocket(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

int waitSockets(std::span<SocketWait> sockets, int timeoutMs) noexcept {
  // select(), not WSAPoll: a refused non-blocking connect shows in its exception set.
  if (sockets.size() > FD_SETSIZE) {
    ::WSASetLastError(WSAEINVAL);
    return -1;
  }
  // In slices, each followed by a look at what waits to be read: Wine's select() can miss a
  // datagram that arrives while it waits, which the next look finds.
  constexpr int kSliceMs = 50;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    const int sliceMs = static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const SocketWait& wait : sockets) {
      if (wait.read) FD_SET(wait.socket, &readable);
      if (wait.write) {
        FD_SET(wait.socket, &writable);
        FD_SET(wait.socket, &failed);
      }
    }
    timeval timeout{.tv_sec = sliceMs / 1000, .tv_usec = (sliceMs % 1000) * 1000};
    const int ready = ::select(0, &readable, &writable, &failed, &timeout);
    if (ready == SOCKET_ERROR) return -1;
    int count = 0;
    for (SocketWait& wait : sockets) {
      wait.ready =
          ready > 0 &&
          ((wait.read && FD_ISSET(wait.socket, &readable)) ||
           (wait.write && (FD_ISSET(wait.socket, &writable) || FD_ISSET(wait.socket, &failed))));
      if (!wait.ready && wait.read) wait.ready = hasPendingBytes(wait.socket);
      if (wait.ready) ++count;
    }
    if (count > 0 || left <= kSliceMs) return count;
  }
}

Result<WakeSignal> WakeSignal::make() {
  auto socket = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
  if (!socket) return fail(socket.error());
  auto sender = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
  if (!sender) return fail(sender.error());
  // The waited-on socket is bound to a port of the loopback interface and takes datagrams from
  // the sender only. Raising sends on a socket of its own: a send on the socket that another
  // thread is waiting on in select() can leave that wait unwoken under Wine.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from = address;
  int length = sizeof address;
  int fromLength = sizeof from;
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::bind(sender->get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::getsockname(sender->get(), reinterpret_cast<sockaddr*>(&from), &fromLength) != 0 ||
      ::connect(sender->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::connect(socket->get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    return fail(socketError("wake-up socket", ::WSAGetLastError()));
  }
  return WakeSignal(std::move(*socket), std::move(*sender));
}

void WakeSignal::raise() const noexcept { (void)::send(sender_.get(), "!", 1, 0); }

int sendAll(NativeSocket socket, std::string_view data) {
  while (!data.empty()) {
    const int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    const int sent = ::send(socket, data.data(), chunk, 0);
    if (sent == SOCKET_ERROR) return ::WSAGetLastError();
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace qor
