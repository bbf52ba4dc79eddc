#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/send_all.h"
#include "base/unique_fd.h"
#include "shell/handover.h"
#include "shell/single_instance.h"

namespace qor::shell {
namespace {

constexpr std::size_t kMaxMessage = kMaxHandover;
// How long either side waits for the other before giving up on this hand-over.
constexpr int kPeerTimeoutMs = 5000;
constexpr std::string_view kAck = kHandoverAck;

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool peerIsUs(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// Waits until `fd` is ready for `events`, at most `timeoutMs`.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads until the peer closes its side, failing past `limit` bytes or on a stalled peer.
std::optional<std::string> readToEnd(int fd, std::size_t limit) {
  std::string data;
  char buffer[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, kPeerTimeoutMs)) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return data;
    if (data.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

enum class Reach { Accepted, Absent, Unreachable };

// Offers this launch to the instance behind `path`. Absent: nobody listens there (no socket,
// or one left behind by an instance that has gone).
Reach handOver(const std::string& path, std::string_view message) {
  sockaddr_un address{};
  if (!fillAddress(path, &address)) return Reach::Unreachable;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Reach::Unreachable;
  // An instance that has stopped accepting must not hold this launch up for long: the send
  // time-out also bounds connect on a full backlog.
  const timeval limit{.tv_sec = kPeerTimeoutMs / 1000, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno == ECONNREFUSED || errno == ENOENT ? Reach::Absent : Reach::Unreachable;
  }
  // Our arguments go only to an instance of our own user.
  if (!peerIsUs(fd.get())) return Reach::Unreachable;
  if (sendAll(fd.get(), message) != 0) return Reach::Unreachable;
  ::shutdown(fd.get(), SHUT_WR);
  const auto answer = readToEnd(fd.get(), kAck.size());
  return answer && *answer == kAck ? Reach::Accepted : Reach::Unreachable;
}

// Whether an instance listens at `path`. The connection is closed at once, which the instance
// reads as an empty hand-over and drops.
bool answers(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, &address)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const timeval limit{.tv_sec = kPeerTimeoutMs / 1000, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// Binds and listens on `path`, replacing whatever file is there (the caller has made sure no
// instance answers on it).
UniqueFd bindSocket(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, &address)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return fd;
}

// Holds the flock that serialises launches deciding who runs; released on destruction.
class LaunchLock {
 public:
  // Waits for the lock at most `wait`: whoever holds it longer is stuck or not a launcher.
  LaunchLock(const std::string& path, std::chrono::milliseconds wait)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Without the lock two racing launches may both run; that is better than neither.
    if (!fd_) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool timedOut() const { return timedOut_; }
  void unlock() { fd_.reset(); }

 private:
  UniqueFd fd_;
  bool timedOut_ = false;
};

// A folder this user owns and nobody else may write to (so no one else can create or lock
// files in it); it is not created.
bool ownedAndClosedToOthers(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 022) == 0;
}

bool validId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

Status ensurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("create " + path, errno));
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(Error::fromErrno("inspect " + path, errno));
  if (!S_ISDIR(info.st_mode)) return fail(format("%s is not a folder", path));
  if (info.st_uid != ::getuid()) return fail(format("%s belongs to another user", path));
  if ((info.st_mode & 077) != 0) return fail(format("%s is open to other users", path));
  return {};
}

Result<std::string> runtimeDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && ownedAndClosedToOthers(runtime)) {
    return std::string(runtime);
  }
  const std::string fallback = format("/tmp/qor-%d", ::getuid());
  if (auto ok = ensurePrivateDir(fallback); !ok) return fail(ok.error());
  return fallback;
}

// The running instance's socket and the thread that answers later launches.
class SingleInstance::Listener {
 public:
  Listener(UniqueFd socket, std::string path, FileId id)
      : socket_(std::move(socket)), path_(std::move(path)), id_(id) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  ~Listener() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    socket_.reset();
    // Leave a socket alone that another instance has put in our place.
    const auto current = fileIdOf(path_);
    if (current && current->device == id_.device && current->inode == id_.inode) {
      ::unlink(path_.c_str());
    }
  }

  void start(Handler handler) {
    if (thread_.joinable()) return;
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!wake_) return;
    try {
      thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
    } catch (const std::system_error&) {
      // No thread: later launches find the socket unanswered and run on their own.
    }
  }

 private:
  void run(const Handler& handler) noexcept {
    for (;;) {
      pollfd entries[2] = {{.fd = socket_.get(), .events = POLLIN, .revents = 0},
                           {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents != 0) return;
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      serve(std::move(peer), handler);
    }
  }

  static void serve(UniqueFd peer, const Handler& handler) noexcept {
    if (!peerIsUs(peer.get())) return;
    const auto text = readToEnd(peer.get(), kMaxMessage);
    if (!text) return;
    auto handover = decodeHandover(*text);
    if (!handover) return;
    if (sendAll(peer.get(), kAck) != 0) return;
    // The later launch may end as soon as it has our answer; handle it afterwards.
    peer.reset();
    try {
      handler(handover->args, handover->cwd);
    } catch (...) {
      // A failing handler must not end the listener; the later launch has already gone.
    }
  }

  UniqueFd socket_;
  std::string path_;
  FileId id_;
  UniqueFd wake_;
  std::thread thread_;
};

SingleInstance::SingleInstance(Role role, std::unique_ptr<Listener> listener)
    : role_(role), listener_(std::move(listener)) {}
SingleInstance::SingleInstance(Role role, std::unique_ptr<Listener> listener, Error problem)
    : role_(role), listener_(std::move(listener)), problem_(std::move(problem)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::ownsSocket() const { return listener_ != nullptr; }

void SingleInstance::listen(Handler handler) {
  if (listener_) listener_->start(std::move(handler));
}

void SingleInstance::release() { listener_.reset(); }

SingleInstance SingleInstance::acquire(const std::string& id, const std::vector<std::string>& args,
                                       const std::string& cwd, std::chrono::milliseconds lockWait,
                                       std::chrono::milliseconds takeOver) {
  const auto dir = runtimeDir();
  if (!dir) {
    return SingleInstance(Role::Primary, nullptr,
                          errorf("no folder for the single-instance lock: %w", dir.error()));
  }
  if (!validId(id)) return SingleInstance(Role::Primary, nullptr);
  const std::string socketPath = *dir + "/" + id + ".sock";

  const std::string lockPath = *dir + "/" + id + ".lock";
  const auto takeOverEnd = std::chrono::steady_clock::now() + takeOver;
  for (;;) {
    LaunchLock lock(lockPath, lockWait);
    if (lock.timedOut()) {
      return SingleInstance(
          Role::Primary, nullptr,
          Error(format("another process has held the single-instance lock %s for %v; running "
                       "without it (another launcher may be stuck)",
                       lockPath, std::chrono::duration_cast<std::chrono::nanoseconds>(lockWait))));
    }
    // Taking over: the running instance is left alone (and the lock let go) until it has gone.
    if (std::chrono::steady_clock::now() < takeOverEnd && answers(socketPath)) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    switch (handOver(socketPath, encodeHandover(args, cwd))) {
      case Reach::Accepted:
        return SingleInstance(Role::HandedOver, nullptr);
      case Reach::Unreachable:
        // Something answers there that we cannot talk to: run, but leave its socket alone.
        return SingleInstance(Role::Primary, nullptr);
      case Reach::Absent:
        break;
    }
    UniqueFd socket = bindSocket(socketPath);
    const auto fileId = fileIdOf(socketPath);
    if (!socket || !fileId) return SingleInstance(Role::Primary, nullptr);
    return SingleInstance(Role::Primary,
                          std::make_unique<Listener>(std::move(socket), socketPath, *fileId));
  }
}

}  // namespace qor::shell
