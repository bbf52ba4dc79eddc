#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/unique_fd.h"
#include "shell/stdio/stdio_port.h"

namespace qor::shell {
namespace {

// How long a write may wait for the reader to make room before the output counts as gone.
constexpr int kWriteStallMs = 30'000;
// How often a pipe read without blocking is tried while nothing wakes the wait.
constexpr int kEndCheckMs = 500;
// A write of at most PIPE_BUF bytes to a pipe that polls writable goes whole, without blocking.
constexpr std::size_t kWritePiece = PIPE_BUF;

// Holds SIGPIPE off the calling thread for its scope; a SIGPIPE a write raised meanwhile is
// taken off again, so that it is never delivered once the mask is restored.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigPipe() {
    if (raised_ && !wasPending_) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

class PosixPort final : public StdioPort {
 public:
  PosixPort(UniqueFd in, bool nonBlocking, UniqueFd out, UniqueFd wakeRead, UniqueFd wakeWrite)
      : in_(std::move(in)),
        nonBlocking_(nonBlocking),
        out_(std::move(out)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    while (true) {
      if (cancelled_.load()) return 0;
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, nonBlocking_ ? kEndCheckMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("wait for standard input"));
      }
      if (cancelled_.load() || fds[1].revents != 0) return 0;
      // A FIFO reader opened after its writer is told of the writer's end only by read().
      if (fds[0].revents == 0 && !nonBlocking_) continue;
      const ssize_t got = ::read(in_.get(), buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(sysError("read standard input"));
    }
  }

  void cancelRead() override {
    cancelled_.store(true);
    const char wake = 1;
    (void)!::write(wakeWrite_.get(), &wake, 1);
  }

  Status write(std::string_view bytes) override {
    NoSigPipe guard;
    while (!bytes.empty()) {
      pollfd fd{out_.get(), POLLOUT, 0};
      const int ready = ::poll(&fd, 1, kWriteStallMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(sysError("wait for standard output"));
      if (ready == 0) {
        return fail(errorf("standard output took nothing for 30 s: %w", kTimeout));
      }
      const ssize_t put = ::write(out_.get(), bytes.data(), std::min(bytes.size(), kWritePiece));
      if (put < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EPIPE) guard.raised();
        return fail(sysError("write standard output"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
  }

 private:
  UniqueFd in_;
  const bool nonBlocking_;  // in_ is a pipe opened anew, read without blocking
  UniqueFd out_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  std::atomic<bool> cancelled_ = false;
};

// Standard input on a descriptor of its own, which no started program inherits. A pipe is
// opened anew (its own open file description), so that it can be read without blocking, and a
// cancelled read never waits in read() for bytes that another reader of the same pipe (a
// successor this launcher started on its streams) took first.
Result<std::pair<UniqueFd, bool>> takeInput() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
    UniqueFd own(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (own) return std::pair(std::move(own), true);
  }
  UniqueFd copy(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail(sysError("take standard input"));
  return std::pair(std::move(copy), false);
}

}  // namespace

Result<std::shared_ptr<StdioPort>> openStandardPort() {
  auto in = takeInput();
  if (!in) return fail(in.error());
  UniqueFd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!out) return fail(sysError("take standard output"));
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(sysError("make a wake-up pipe"));
  UniqueFd wakeRead(wake[0]);
  UniqueFd wakeWrite(wake[1]);
  return std::make_shared<PosixPort>(std::move(in->first), in->second, std::move(out),
                                     std::move(wakeRead), std::move(wakeWrite));
}

}  // namespace qor::shell
