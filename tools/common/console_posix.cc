/*
 * Gives the tools their arguments, output and input through POSIX descriptors, with bytes passed
 * on unchanged. Output and the terminal queries share one mapping from Stream to descriptor, and a
 * failed read or write comes back with its errno.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/file.h"
#include "base/format.h"
#include "common/console.h"

namespace qor::tool {
namespace {

int descriptorOf(Stream stream) { return stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

Arguments::Arguments(int argc, char** argv) {
  values_.assign(argv, argv + argc);
  // Pointers are taken only once values_ is complete: a vector that grew afterwards would move its
  // strings and leave them dangling.
  for (const std::string& value : values_) pointers_.push_back(value.c_str());
}

std::string pathArgument(std::string_view value) { return std::string(value); }

Status writeTo(Stream stream, std::string_view text) {
  if (const int err = writeAll(descriptorOf(stream), text); err != 0) {
    return fail(Error::fromErrno(stream == Stream::kOut ? "write stdout" : "write stderr", err));
  }
  return {};
}

bool isTerminal(Stream stream) { return ::isatty(descriptorOf(stream)) == 1; }

std::size_t terminalWidth(Stream stream) {
  winsize size{};
  if (::ioctl(descriptorOf(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ignoreClosedReaders() { std::signal(SIGPIPE, SIG_IGN); }

Result<std::string> readStandardInput(std::size_t limit) {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read stdin"));
    }
    if (got == 0) return input;
    // Checked before the append, so input never exceeds the limit: with a limit of 10, ten bytes
    // pass and an eleventh fails.
    if (input.size() + static_cast<std::size_t>(got) > limit) {
      return fail(format("stdin: larger than %d bytes", limit));
    }
    input.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace qor::tool
