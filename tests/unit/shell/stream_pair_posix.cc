/*
 * Makes two close-on-exec pipes and puts their port-side ends on descriptors 0 and 1 just while
 * the standard port is opened. The test keeps the other two ends: what it feeds into one pipe is
 * the port's input, and what it drains from the other is the port's output. openPort() gives up
 * the port-side ends, so it is meant to be called once per pair.
 */
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "base/unique_fd.h"
#include "stream_pair.h"

namespace qor::shell {

struct StreamPair::Ends {
  UniqueFd inRead, inWrite, outRead, outWrite;
};

namespace {

void makePipe(UniqueFd& read, UniqueFd& write) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read.reset(fds[0]);
  write.reset(fds[1]);
}

}  // namespace

StreamPair::StreamPair() : ends_(std::make_unique<Ends>()) {
  makePipe(ends_->inRead, ends_->inWrite);
  makePipe(ends_->outRead, ends_->outWrite);
}

StreamPair::~StreamPair() = default;

Result<std::shared_ptr<StdioPort>> StreamPair::openPort() {
  // The duplicates keep the real streams open, since dup2 closes whatever its target descriptor
  // referred to.
  const UniqueFd savedIn(::dup(STDIN_FILENO));
  const UniqueFd savedOut(::dup(STDOUT_FILENO));
  ::dup2(ends_->inRead.get(), STDIN_FILENO);
  ::dup2(ends_->outWrite.get(), STDOUT_FILENO);
  auto port = openStandardPort();
  ::dup2(savedIn.get(), STDIN_FILENO);
  ::dup2(savedOut.get(), STDOUT_FILENO);
  // Only the port's own descriptors are left on the pipes' port side.
  ends_->inRead.reset();
  // With this copy of the writing end still open, drain() would not see the end of the output
  // after the port closed its own.
  ends_->outWrite.reset();
  return port;
}

bool StreamPair::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(ends_->inWrite.get(), bytes.data(), bytes.size());
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

void StreamPair::endInput() { ends_->inWrite.reset(); }

std::string StreamPair::drain(std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(ends_->outRead.get(), out.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void StreamPair::closeOutputReader() { ends_->outRead.reset(); }

}  // namespace qor::shell
