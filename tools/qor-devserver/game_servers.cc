#include "game_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/send_all.h"
#include "log.h"
#include "tunnel/preamble.h"

namespace qor::devserver {
namespace {

using Clock = std::chrono::steady_clock;

// A relay sends its preamble as soon as it has connected; a silent peer is dropped after this.
constexpr std::chrono::seconds kPreambleTimeout{10};

// Connections served at once; more are closed at once (each one costs a thread).
constexpr std::size_t kMaxConnections = 256;

constexpr std::size_t kEchoBuffer = 64u << 10;

// How long an accept that failed for want of a descriptor or memory waits before it tries again.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// Accept failures that last until the process frees a descriptor or memory: retrying at once
// would only spin.
bool outOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

std::uint16_t littleEndian16(const char* bytes) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                    static_cast<unsigned char>(bytes[1]) << 8);
}

// Reads exactly `size` bytes before `deadline`.
Status readExact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(format("no complete preamble within %v", kPreambleTimeout));
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(sysError("poll"));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("recv"));
    }
    if (n == 0) {
      return fail(got == 0 ? std::string("peer closed before the preamble")
                           : format("closed after %d bytes of the preamble", got));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::string peerName(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return format("%s:%d", address, ntohs(peer.sin_port));
}

// Enough of a key to tell connections apart in the log without writing the key itself.
std::string keyHint(const std::string& key) {
  return key.size() <= 8 ? key : key.substr(0, 8) + "…";
}

}  // namespace

void ConnectionLog::add(RelayedConnection connection) {
  std::lock_guard lock(mu_);
  connections_.push_back(std::move(connection));
}

std::vector<RelayedConnection> ConnectionLog::all() const {
  std::lock_guard lock(mu_);
  return connections_;
}

Result<std::unique_ptr<GameServer>> GameServer::bind(std::uint8_t kind, int port, bool listen,
                                                     const IssuedKeys& keys, ConnectionLog& log) {
  const char* name = kind == tunnel::kLogin ? "login" : "game";
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(Error::fromErrno(format("%s: socket", name), errno));
  if (listen) {
    // A restart must not wait for the last run's connections to leave TIME_WAIT. A port that is
    // only held stays without it, so no other socket can share it.
    const int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Error::fromErrno(format("%s: bind 127.0.0.1:%d", name, port), errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(Error::fromErrno(format("%s: getsockname", name), errno));
  }
  if (listen && ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail(Error::fromErrno(format("%s: listen", name), errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::fromErrno(format("%s: eventfd", name), errno));
  return std::unique_ptr<GameServer>(new GameServer(
      kind, std::move(socket), ntohs(address.sin_port), listen, std::move(wake), keys, log));
}

GameServer::GameServer(std::uint8_t kind, UniqueFd socket, int port, bool listening, UniqueFd wake,
                       const IssuedKeys& keys, ConnectionLog& log)
    : kind_(kind),
      socket_(std::move(socket)),
      port_(port),
      listening_(listening),
      wake_(std::move(wake)),
      keys_(keys),
      log_(log) {}

GameServer::~GameServer() { stop(); }

const char* GameServer::name() const { return kind_ == tunnel::kLogin ? "login" : "game"; }

Status GameServer::start() {
  if (!listening_) return {};
  try {
    acceptor_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    return fail(format("%s: cannot start the accept thread: %s", name(), e.what()));
  }
  return {};
}

void GameServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  // The accept loop has ended, so no worker is added any more.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void GameServer::acceptLoop() {
  bool starved = false;  // the last accept failed for want of a descriptor or memory
  for (;;) {
    // A connection that could not be accepted stays pending and keeps the socket readable, so
    // a starved loop first waits for a descriptor to be freed, listening only for the stop.
    if (starved && stopRequestedWithin(kAcceptRetry)) return;
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logLine(format("%s: poll: %s", name(), std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd connection(
        ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!connection) {
      const int errnum = errno;
      if (outOfResources(errnum)) {
        // One line per shortage, not one per attempt.
        if (!starved) {
          logLine(format("%s: accept: %s; trying again every %v", name(), std::strerror(errnum),
                         kAcceptRetry));
        }
        starved = true;
      } else if (errnum != EINTR && errnum != ECONNABORTED && errnum != EAGAIN) {
        logLine(format("%s: accept: %s", name(), std::strerror(errnum)));
      }
      continue;
    }
    if (starved) logLine(format("%s: accepting again", name()));
    starved = false;
    launch(std::move(connection), peerName(peer));
  }
}

bool GameServer::stopRequestedWithin(std::chrono::milliseconds limit) {
  pollfd wake{wake_.get(), POLLIN, 0};
  const int ready = ::poll(&wake, 1, static_cast<int>(limit.count()));
  return ready > 0 && wake.revents != 0;
}

void GameServer::launch(UniqueFd connection, const std::string& peer) {
  reapFinished();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (workers_.size() >= kMaxConnections) {
    logLine(format("%s %s: refused, %d connections already open", name(), peer, kMaxConnections));
    return;
  }
  const int fd = connection.get();
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, fd, peer, &worker] {
      {
        UniqueFd owned(fd);
        serve(fd, peer);
        untrack(fd);  // before the descriptor is closed and its number can be reused
      }
      worker.done = true;
    });
  } catch (const std::system_error& e) {
    workers_.pop_back();
    logLine(format("%s %s: refused: %s", name(), peer, e.what()));
    return;
  }
  connection.release();  // the thread owns it now
  open_.insert(fd);
}

void GameServer::untrack(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
}

void GameServer::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void GameServer::serve(int fd, const std::string& peer) {
  auto connection = readPreamble(fd);
  if (!connection) {
    logLine(format("%s %s: dropped: %v", name(), peer, connection.error()));
    return;
  }
  logLine(format("%s %s: accepted, port %d, key %s", name(), peer, connection->port,
                 keyHint(connection->key)));
  log_.add(*connection);
  // The login server tells the client where the game server is: the relay's game listener, whose
  // port the preamble carried. Then both servers echo what the client sends.
  if (kind_ == tunnel::kLogin) {
    const std::string greeting = format("GAME 127.0.0.1 %d\n", connection->port);
    if (sendAll(fd, greeting) != 0) return;
  }
  echo(fd);
  logLine(format("%s %s: closed", name(), peer));
}

Result<RelayedConnection> GameServer::readPreamble(int fd) {
  const auto deadline = Clock::now() + kPreambleTimeout;
  char header[tunnel::kPreambleHeaderLength];
  if (auto read = readExact(fd, header, sizeof header, deadline); !read) return fail(read.error());
  if (std::string_view(header, 4) != "QORT") {
    return fail(format("bad magic %q", std::string_view(header, 4)));
  }
  if (header[4] != 1)
    return fail(format("version %d, want 1", static_cast<unsigned char>(header[4])));
  const auto kind = static_cast<std::uint8_t>(header[5]);
  if (kind != kind_) return fail(format("kind %d on the %s port", kind, name()));
  RelayedConnection connection{kind, littleEndian16(header + 6), {}};
  if (kind_ == tunnel::kLogin && connection.port == 0) {
    return fail(std::string("a login preamble without the relay's game port"));
  }
  if (kind_ == tunnel::kGame && connection.port != 0) {
    return fail(format("a game preamble with port %d, want 0", connection.port));
  }
  const std::uint16_t keyLength = littleEndian16(header + 8);
  if (keyLength > tunnel::kMaxKeyLength) {
    return fail(format("key length %d, max %d", keyLength, tunnel::kMaxKeyLength));
  }
  connection.key.resize(keyLength);
  if (auto read = readExact(fd, connection.key.data(), keyLength, deadline); !read) {
    return fail(read.error());
  }
  if (auto printable = tunnel::checkKey(connection.key); !printable) {
    return fail(printable.error());
  }
  if (!keys_.contains(connection.key)) {
    return fail(format("key %q was not issued by the session endpoint", keyHint(connection.key)));
  }
  return connection;
}

void GameServer::echo(int fd) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kEchoBuffer);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.get(), kEchoBuffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sendAll(fd, {buffer.get(), static_cast<std::size_t>(n)}) != 0) break;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace qor::devserver
