// Two pipes that stand in for standard input and output while a port is opened on them, for the
// tests of the standard port. Each system has its own file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/stdio/stdio_port.h"

namespace qor::shell {

class StreamPair {
 public:
  StreamPair();
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  // openStandardPort() while standard input reads the first pipe and standard output writes the
  // second; both are put back before it returns.
  Result<std::shared_ptr<StdioPort>> openPort();
  // Writes to what the port reads.
  bool feed(std::string_view bytes);
  // Closes the input's writing end: the port reads the end of input.
  void endInput();
  // Reads `size` bytes of what the port wrote; fewer when the output ended first.
  std::string drain(std::size_t size);
  // Closes the output's reading end: the port's reader has gone.
  void closeOutputReader();

 private:
  struct Ends;
  std::unique_ptr<Ends> ends_;
};

}  // namespace qor::shell
