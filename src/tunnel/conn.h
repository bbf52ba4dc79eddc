// One TCP connection owned by a relay thread, and the copy loop that forwards between two.
//
// A connection is closed only by its owner (when the Conn is destroyed). Other threads end it with
// shutdown(), which wakes a thread blocked reading or writing it without the race of closing a
// descriptor whose number another thread may still be using.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/socket.h"

namespace qor::tunnel {

// Use of a connection that has already been shut down by the relay.
extern const Error kConnClosed;

class Conn {
 public:
  explicit Conn(UniqueSocket fd) : fd_(std::move(fd)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  NativeSocket fd() const { return fd_.get(); }

  // Ends both directions at once: blocked reads see the end of the stream, blocked and later
  // writes fail with kConnClosed. Idempotent; any thread, as long as the owner keeps the Conn.
  void shutdown() noexcept;

  // Ends the sending direction only: the peer reads the end of the stream while this side can
  // still receive. Any thread, as long as the owner keeps the Conn.
  void shutdownWrite() noexcept;

  // Whether the peer has sent a byte: one that pump() has read, or one waiting to be read. Any
  // thread, as long as the owner keeps the Conn.
  [[nodiscard]] bool hasTalked() noexcept;

  // Sends small writes at once instead of coalescing them. Ignored where the connection is not
  // TCP.
  void setNoDelay() noexcept;

  // Writes all of `data`, failing with an error that wraps kTimeout when the peer has not taken
  // it by `deadline`. The deadline applies to this call only; later writes have none.
  [[nodiscard]] Status writeBefore(std::string_view data,
                                   std::chrono::steady_clock::time_point deadline);

 private:
  Error writeError(int code) const;

  friend void pump(Conn& source, Conn& destination);

  UniqueSocket fd_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> talked_{false};
};

// Copies `source` to `destination` until the source ends, and then passes the end on (the
// destination's sending side is shut, its other direction goes on). When reading or writing
// fails instead, both connections are shut down, which ends the opposite direction too.
void pump(Conn& source, Conn& destination);

}  // namespace qor::tunnel
