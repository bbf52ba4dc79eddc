#include "tunnel/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/send_all.h"

namespace qor::tunnel {
namespace {

// Measured on loopback (bench/relay): 32 KiB moved bulk data faster than 16, 64 or 128 KiB and
// than splice() through a pipe, and costs little per connection.
constexpr std::size_t kCopyBufferSize = 32 * 1024;

// Milliseconds until `deadline` for poll(), rounded up so a poll never ends just before it.
int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

const Error kConnClosed("use of closed network connection");

void Conn::shutdown() noexcept {
  if (!shut_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::shutdownWrite() noexcept { (void)::shutdown(fd_.get(), SHUT_WR); }

bool Conn::hasTalked() noexcept {
  if (talked_.load()) return true;
  char byte;
  // A peek leaves the byte to the reader; at the end of the stream the peer has said nothing.
  if (::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) talked_.store(true);
  return talked_.load();
}

void Conn::setNoDelay() noexcept {
  const int on = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Status Conn::writeBefore(std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    pollfd writable{.fd = fd_.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&writable, 1, pollTimeoutUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(writeError(errno));
    }
    if (ready == 0) return fail(errorf("write: %w", kTimeout));
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(writeError(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error Conn::writeError(int errnum) const {
  if (shut_.load()) return errorf("write: %w", kConnClosed);
  return Error::fromErrno("write", errnum);
}

void pump(Conn& source, Conn& destination) {
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    const ssize_t n = ::recv(source.fd(), buffer.get(), kCopyBufferSize, 0);
    if (n < 0 && errno == EINTR) continue;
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
