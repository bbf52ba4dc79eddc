// TCP sockets on both systems: the native handle and its owner, the last error, and the few calls
// whose form differs between BSD sockets and Winsock 2. Each system has its own file
// (socket_posix.cc, socket_win32.cc). Calls that fail return the system's own code (an errno, or
// a WSA code on Windows): socketError() turns one into an Error that is() and sysErrno() classify
// as the errno of the same meaning, so callers handle both systems' failures the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

#ifndef _WIN32
#include "base/unique_fd.h"
#endif

namespace qor {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // a SOCKET
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;  // a file descriptor
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

// Closes `socket` (closesocket on Windows, close elsewhere); kInvalidSocket is ignored.
void closeSocket(NativeSocket socket) noexcept;

#ifdef _WIN32
// Owns a socket and closes it on every path out of its scope.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(NativeSocket socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  NativeSocket get() const { return socket_; }
  bool valid() const { return socket_ != kInvalidSocket; }
  explicit operator bool() const { return valid(); }

  NativeSocket release() { return std::exchange(socket_, kInvalidSocket); }
  void reset(NativeSocket socket = kInvalidSocket) {
    closeSocket(socket_);
    socket_ = socket;
  }

 private:
  NativeSocket socket_ = kInvalidSocket;
};
#else
// A socket is a descriptor like any other here.
using UniqueSocket = UniqueFd;
#endif

// Makes the socket library ready for this process: WSAStartup exactly once on Windows (every
// later call returns the first one's outcome; any thread), nothing elsewhere. The calls below
// that create sockets or resolve names call it themselves.
[[nodiscard]] Status startSockets();

// The code of the last failed socket call on this thread (errno, or WSAGetLastError()).
[[nodiscard]] int lastSocketError() noexcept;

// "<context>: <the system's text for code>", classified as the errno of the same meaning.
[[nodiscard]] Error socketError(std::string_view context, int code);

// The system's text for an errno value, in the words its socket calls use (Winsock's text on
// Windows for the errno values that Winsock codes map to).
[[nodiscard]] std::string socketErrnoText(int errnum);

// What a failed call's code says about the call, whichever system returned it.
[[nodiscard]] bool isInterrupted(int code) noexcept;     // EINTR: call again
[[nodiscard]] bool isWouldBlock(int code) noexcept;      // a non-blocking call found nothing to do
[[nodiscard]] bool isConnectPending(int code) noexcept;  // a non-blocking connect is under way

// A new socket that started programs do not inherit, in non-blocking mode when asked. Fails with
// socketError("socket", ...).
[[nodiscard]] Result<UniqueSocket> openSocket(int family, int type, int protocol,
                                              bool nonBlocking = false);

// Accepts one connection on the listening `listener` as a socket started programs do not
// inherit; the code of the failure in `*error` otherwise (EINTR is retried).
[[nodiscard]] UniqueSocket acceptSocket(NativeSocket listener, int* error);

// Switches `socket` between non-blocking and blocking mode. Returns 0 or the code.
[[nodiscard]] int setNonBlocking(NativeSocket socket, bool on) noexcept;

// The outcome of a non-blocking connect that has finished (SO_ERROR): 0 or the code.
[[nodiscard]] int connectOutcome(NativeSocket socket) noexcept;

// Sends small writes at once instead of coalescing them (TCP_NODELAY).
void setNoDelay(NativeSocket socket) noexcept;

enum class ShutDirection { kReceive, kSend, kBoth };

// shutdown(): returns 0 or the code. Wakes a thread blocked receiving or sending on a connected
// socket; on Windows it does not wake one blocked in accept (only closing the socket does).
int shutdownSocket(NativeSocket socket, ShutDirection direction) noexcept;

// Receives up to `size` bytes: the count, 0 at the end of the stream, or -1 with the code in
// lastSocketError().
[[nodiscard]] std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer,
                                         std::size_t size) noexcept;

// Sends what the socket takes of `data` at once, without waiting: the count, or -1 with the
// code in lastSocketError() (isWouldBlock when it takes nothing now). A peer that has gone is a
// failure, never a SIGPIPE.
[[nodiscard]] std::ptrdiff_t sendNow(NativeSocket socket, std::string_view data) noexcept;

// Whether the peer has sent bytes that are waiting to be read; never waits, consumes nothing.
[[nodiscard]] bool hasPendingBytes(NativeSocket socket) noexcept;

// One socket a wait looks at, and what it waits for. `ready` is set by waitSockets.
struct SocketWait {
  NativeSocket socket = kInvalidSocket;
  bool read = false;   // data, the end of the stream or a wake-up signal to read
  bool write = false;  // room to send; a finished connect, failed ones included
  bool ready = false;
};

// Waits up to `timeoutMs` milliseconds until one of `sockets` is ready. Returns how many are, 0
// when the time ran out, or -1 with the code in lastSocketError(). A non-blocking connect that
// failed counts as ready for writing on every system (on Windows it shows in select()'s
// exception set, which WSAPoll misses for a refused connect on older systems).
[[nodiscard]] int waitSockets(std::span<SocketWait> sockets, int timeoutMs) noexcept;

// A signal that waitSockets can wait on among sockets: readable once raise() has been called
// (an eventfd on Linux; on Windows a loopback datagram socket, to which a second one sends).
// raise() is safe from any thread, stop callbacks included.
class WakeSignal {
 public:
  [[nodiscard]] static Result<WakeSignal> make();

  NativeSocket handle() const { return socket_.get(); }
  void raise() const noexcept;

 private:
  explicit WakeSignal(UniqueSocket socket, UniqueSocket sender = UniqueSocket())
      : socket_(std::move(socket)), sender_(std::move(sender)) {}

  UniqueSocket socket_;
  UniqueSocket sender_;  // Windows only: sends to socket_
};

// Sends every byte of `data` on the blocking socket `socket`, retrying short sends and EINTR. A
// peer that has gone is a failure (EPIPE or ECONNRESET, or their Winsock codes), never a SIGPIPE.
// Returns 0 or the code.
[[nodiscard]] int sendAll(NativeSocket socket, std::string_view data);

}  // namespace qor
