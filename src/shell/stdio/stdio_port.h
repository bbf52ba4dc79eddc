// The two byte streams the stdio shell talks through: what it reads its calls from and what it
// writes its answers and events to. Each system has its own file for the process's standard
// input and output (stdio_port_posix.cc, stdio_port_win32.cc); tests put a port of their own in.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qor::shell {

class StdioPort {
 public:
  virtual ~StdioPort() = default;

  // Blocks until bytes arrive and returns how many were put in `buffer` (at most its size);
  // 0 at the end of input and once cancelRead() has been called. Fails when the input cannot
  // be read. One thread reads at a time.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Any thread: the read under way, and every later one, returns 0 soon.
  virtual void cancelRead() = 0;
  // Writes all of `bytes`, as they are. Fails when the other end has gone or stopped taking
  // them for longer than the port allows. Callers serialise their writes.
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

// The process's standard input and output.
// The streams themselves stay as they are, so that a successor the launcher starts on them (a
// restart after a self-update) goes on answering there once this launcher has stopped reading.
// - POSIX: read and written through descriptors of the port's own, closed on exec; a pipe on
//   standard input is opened anew and read without blocking. SIGPIPE is held off during each
//   write: an output whose reader has gone is a failure, never the process's end. A write that
//   makes no progress for 30 s fails.
// - Windows: the standard handles as given (pipes from a script or from Wine), read and written
//   with ReadFile and WriteFile: the bytes go as they are, with no code page and no line-end
//   translation. A read is cancelled with CancelIoEx, which Wine does not honour on every pipe
//   from the Unix side: runStdio then leaves the reading thread behind after a short wait. A
//   GUI program started without standard handles fails here.
[[nodiscard]] Result<std::shared_ptr<StdioPort>> openStandardPort();

}  // namespace qor::shell
