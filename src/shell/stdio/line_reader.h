// Lines from a StdioPort, read in bounded pieces: a line longer than the limit is never held
// whole; it is skipped up to its newline and reported as too long.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/stdio/stdio_port.h"

namespace qor::shell {

struct InputLine {
  std::string text;      // without its "\n" (nor a "\r" before it); empty when too long
  bool tooLong = false;  // longer than the limit: its bytes were dropped
};

class LineReader {
 public:
  // Lines of up to `maxLine` bytes (the line end not counted); `port` must outlive the reader.
  LineReader(StdioPort& port, std::size_t maxLine);

  // The next line; nothing at the end of input (a last line without "\n" still counts).
  // Fails when the port does.
  [[nodiscard]] Result<std::optional<InputLine>> next();

 private:
  StdioPort& port_;
  const std::size_t maxLine_;
  std::vector<char> piece_;
  std::size_t pieceAt_ = 0;
  std::size_t pieceEnd_ = 0;
  bool ended_ = false;
};

}  // namespace qor::shell
