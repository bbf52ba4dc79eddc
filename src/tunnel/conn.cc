#include "tunnel/conn.h"

#include <cerrno>
#include <memory>

#include "base/format.h"

namespace qor::tunnel {
namespace {

// Measured on loopback (bench/relay): 32 KiB moved bulk data faster than 16, 64 or 128 KiB and
// than splice() through a pipe, and costs little per connection.
constexpr std::size_t kCopyBufferSize = 32 * 1024;

// Milliseconds until `deadline` for a wait, rounded up so a wait never ends just before it.
int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

const Error kConnClosed("use of closed network connection");

void Conn::shutdown() noexcept {
  if (!shut_.exchange(true)) (void)shutdownSocket(fd_.get(), ShutDirection::kBoth);
}

void Conn::shutdownWrite() noexcept { (void)shutdownSocket(fd_.get(), ShutDirection::kSend); }

bool Conn::hasTalked() noexcept {
  if (talked_.load()) return true;
  if (hasPendingBytes(fd_.get())) talked_.store(true);
  return talked_.load();
}

void Conn::setNoDelay() noexcept { qor::setNoDelay(fd_.get()); }

Status Conn::writeBefore(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    SocketWait writable{.socket = fd_.get(), .write = true};
    const int ready = waitSockets({&writable, 1}, pollTimeoutUntil(deadline));
    if (ready < 0) {
      const int code = lastSocketError();
      if (isInterrupted(code)) continue;
      return fail(writeError(code));
    }
    if (ready == 0) return fail(errorf("write: %w", kTimeout));
    const std::ptrdiff_t n = sendNow(fd_.get(), data);
    if (n < 0) {
      const int code = lastSocketError();
      if (isInterrupted(code) || isWouldBlock(code)) continue;
      return fail(writeError(code));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error Conn::writeError(int code) const {
  if (shut_.load()) return errorf("write: %w", kConnClosed);
  return socketError("write", code);
}

namespace {

// Waits until `socket` has bytes or its end to read, or fails; never consumes anything.
void waitUntilReadable(NativeSocket socket) {
  SocketWait readable{.socket = socket, .read = true};
  for (;;) {
    const int ready = waitSockets({&readable, 1}, 1000);
    if (ready > 0 || (ready < 0 && !isInterrupted(lastSocketError()))) return;
  }
}

}  // namespace

void pump(Conn& source, Conn& destination) {
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    // A connection counts as having talked from the moment its first bytes wait, before they are
    // taken off the socket: read but not yet counted, it would look silent to the connection
    // limit, which could close it to make room.
    if (!source.talked_.load()) {
      waitUntilReadable(source.fd());
      (void)source.hasTalked();
    }
    const std::ptrdiff_t n = receiveSome(source.fd(), buffer.get(), kCopyBufferSize);
    if (n < 0 && isInterrupted(lastSocketError())) continue;
    if (n == 0) {
      // A half-close: the peer may still be waiting for the answer in the other direction.
      destination.shutdownWrite();
      return;
    }
    if (n < 0) break;
    source.talked_.store(true);
    if (sendAll(destination.fd(), {buffer.get(), static_cast<std::size_t>(n)}) != 0) break;
  }
  destination.shutdown();
  source.shutdown();
}

}  // namespace qor::tunnel
