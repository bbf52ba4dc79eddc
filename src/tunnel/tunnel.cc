#include "tunnel/tunnel.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tunnel/conn.h"
#include "tunnel/dial.h"
#include "tunnel/preamble.h"

namespace qor::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultDialTimeout = 10s;
constexpr std::int64_t kDefaultMaxConnections = 64;
constexpr std::chrono::nanoseconds kAcceptRetryDelay = 50ms;
// How long a new connection waits for connections pushed out before it to end.
constexpr std::chrono::nanoseconds kEndingWait = 1s;
constexpr std::chrono::nanoseconds kMinIdlePoll = 1ms;
constexpr std::chrono::nanoseconds kMaxIdlePoll = 100ms;

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

Status checkConfig(const Config& config) {
  if (config.Host.empty() || !validPort(config.LoginPort) || !validPort(config.GamePort)) {
    return fail(format("tunnel: invalid server address %q login=%d game=%d", config.Host,
                       config.LoginPort, config.GamePort));
  }
  return checkKey(config.Key);
}

Config withDefaults(Config config) {
  if (config.DialTimeout <= std::chrono::nanoseconds::zero()) {
    config.DialTimeout = kDefaultDialTimeout;
  }
  if (config.MaxConnections <= 0) config.MaxConnections = kDefaultMaxConnections;
  if (!config.Logf) config.Logf = [](const std::string&) {};
  if (!config.dial) {
    config.dial = [timeout = config.DialTimeout](std::stop_token stop, const std::string& network,
                                                 const std::string& address) {
      return dialTcp(std::move(stop), network, address, timeout);
    };
  }
  return config;
}

}  // namespace

// A client connection, and what it takes to end it early.
struct Tunnel::Client {
  Client(UniqueSocket fd, std::uint8_t kind) : conn(std::move(fd)), kind(kind) {}

  Conn conn;
  const std::uint8_t kind;
  std::stop_source stop;  // ends its upstream connect; the relay's own stop reaches it too
  // Guarded by the relay's mu_.
  Conn* upstream = nullptr;  // from its connect until it ends
  bool evicted = false;      // closed to make room for a newer one
};

std::string errKind(const Error& err) {
  if (is(err, kCanceled)) return "canceled";
  if (is(err, kConnClosed)) return "connection closed";
  if (is(err, kHostNotFound)) return "dns: host not found";
  if (is(err, kLookupFailed)) return "dns: lookup failed";
  if (is(err, kTimeout)) return "timeout";
  if (const auto errnum = sysErrno(err)) return socketErrnoText(*errnum);
  return "network error";
}

Result<std::shared_ptr<Tunnel>> Tunnel::Start(Config config) {
  if (auto valid = checkConfig(config); !valid) return fail(valid.error());
  config = withDefaults(std::move(config));

  auto login = Listener::loopback();
  if (!login) return fail(errorf("tunnel: listen login: %w", login.error()));
  auto game = Listener::loopback();
  if (!game) {
    (void)login->close();
    return fail(errorf("tunnel: listen game: %w", game.error()));
  }

  std::shared_ptr<Tunnel> tunnel(
      new Tunnel(std::move(config), std::move(*login), std::move(*game)));
  Tunnel* self = tunnel.get();
  const auto startLoop = [self](Listener& listener, std::uint8_t kind, std::int64_t port) {
    self->wg_.add(1);
    try {
      std::thread([self, &listener, kind, port] { self->serve(listener, kind, port); }).detach();
      return true;
    } catch (const std::system_error&) {
      self->wg_.done();
      return false;
    }
  };
  if (!startLoop(self->login_, kLogin, self->cfg_.LoginPort) ||
      !startLoop(self->game_, kGame, self->cfg_.GamePort)) {
    (void)self->Close();
    return fail("tunnel: start: cannot start the accept threads");
  }
  return tunnel;
}

Tunnel::Tunnel(Config config, Listener login, Listener game)
    : cfg_(std::move(config)),
      login_(std::move(login)),
      game_(std::move(game)),
      loginPort_(login_.port()),
      gamePort_(game_.port()),
      key_(cfg_.Key),
      idleSince_(Clock::now()) {}

Tunnel::~Tunnel() { (void)Close(); }

Status Tunnel::SetKey(std::string_view key) {
  if (auto valid = checkKey(key); !valid) return valid;
  std::lock_guard lock(mu_);
  key_ = key;
  return {};
}

std::int64_t Tunnel::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

Status Tunnel::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      changed_.wait(lock, [this] { return closeFinished_; });
      return {};
    }
    closed_ = true;
    // Under the lock no owner can be closing one of these descriptors (owners unregister first).
    for (Conn* conn : conns_) conn->shutdown();
  }
  changed_.notify_all();
  stop_.request_stop();

  std::vector<Error> errors;
  if (auto s = login_.shutdown(); !s) errors.push_back(s.error());
  if (auto s = game_.shutdown(); !s) errors.push_back(s.error());
  wg_.wait();
  // Every accept loop has ended, so nobody uses the listeners any more.
  if (auto s = login_.close(); !s) errors.push_back(s.error());
  if (auto s = game_.close(); !s) errors.push_back(s.error());

  {
    std::lock_guard lock(mu_);
    closeFinished_ = true;
  }
  changed_.notify_all();
  if (!errors.empty()) return fail(join(std::move(errors)));
  return {};
}

void Tunnel::CloseAfter(std::function<void()> wait, std::chrono::nanoseconds grace) {
  if (wait) wait();
  const auto start = Clock::now();
  const auto period = std::clamp(grace, kMinIdlePoll, kMaxIdlePoll);
  auto nextTick = start + period;

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return;
    if (active_ == 0 && Clock::now() - std::max(idleSince_, start) >= grace) break;
    changed_.wait_until(lock, nextTick, [this] { return closed_; });
    nextTick = std::max(nextTick + period, Clock::now());
  }
  lock.unlock();
  (void)Close();
}

void Tunnel::serve(Listener& listener, std::uint8_t kind, std::int64_t upstreamPort) {
  // A run of failed accepts, a run of refused connections and a run of connections that push out
  // silent ones are each logged once, when they begin: a burst of connections, or descriptors
  // running out, must not flood the log.
  bool failing = false;
  bool refusing = false;
  bool evicting = false;
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (stop_.stop_requested()) break;
      if (!std::exchange(failing, true)) logf("tunnel: accept: %v", accepted.error());
      // The connection that could not be taken (EMFILE, ENFILE, ENOBUFS) stays queued and
      // fails again until a resource is freed: pause rather than spin.
      if (!waitUnlessClosed(kAcceptRetryDelay)) break;
      continue;
    }
    failing = false;
    auto client = std::make_shared<Client>(std::move(*accepted), kind);
    std::stop_source evicted(std::nostopstate);
    const Admission admission = begin(*client, evicted);
    if (admission == Admission::kClosed) break;
    if (admission == Admission::kRefused) {
      if (!std::exchange(refusing, true)) {
        logf("tunnel: kind %d: %d connections open, refusing new ones", kind, cfg_.MaxConnections);
      }
      continue;  // the only owner lets go of the client here, which closes it
    }
    if (admission == Admission::kMadeRoom) {
      // Outside the lock: the stop runs the connect's own callbacks.
      evicted.request_stop();
      if (!std::exchange(evicting, true)) {
        logf("tunnel: kind %d: %d connections open, closing the oldest silent ones", kind,
             cfg_.MaxConnections);
      }
    } else {
      refusing = false;
      evicting = false;
    }
    if (!startHandler(std::move(client), upstreamPort)) {
      logf("tunnel: kind %d: cannot start a connection thread", kind);
    }
  }
  wg_.done();
}

bool Tunnel::startHandler(std::shared_ptr<Client> client, std::int64_t upstreamPort) {
  wg_.add(1);
  try {
    std::thread([this, client, upstreamPort] { handle(client, upstreamPort); }).detach();
    return true;
  } catch (const std::system_error&) {
    forget(*client);
    wg_.done();
    return false;
  }
}

bool Tunnel::waitUnlessClosed(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, delay, [this] { return closed_; });
}

void Tunnel::handle(std::shared_ptr<Client> client, std::int64_t upstreamPort) {
  {
    const std::stop_callback onClose(stop_.get_token(),
                                     [target = client.get()] { target->stop.request_stop(); });
    relay(*client, upstreamPort);
  }
  // Unregister before closing, so Close never shuts down a descriptor that is already closed.
  forget(*client);
  client.reset();
  wg_.done();
}

void Tunnel::relay(Client& client, std::int64_t upstreamPort) {
  auto dialed = cfg_.dial(client.stop.get_token(), "tcp", joinHostPort(cfg_.Host, upstreamPort));
  if (!dialed) {
    // A connection closed to make room is part of a burst that is logged once.
    if (!isEvicted(client)) {
      logf("tunnel: kind %d: dial upstream: %s", client.kind, errKind(dialed.error()));
    }
    return;
  }
  Conn upstream(std::move(*dialed));
  if (!track(upstream, client)) return;
  forward(client, upstream);
  untrack(upstream, client);
}

void Tunnel::forward(Client& client, Conn& upstream) {
  const std::uint8_t kind = client.kind;
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  client.conn.setNoDelay();
  upstream.setNoDelay();

  // A login server needs to know where the game connections will come from; a game connection
  // carries no port.
  const auto portField = static_cast<std::uint16_t>(kind == kLogin ? gamePort_ : 0);
  const auto deadline = Clock::now() + cfg_.DialTimeout;
  if (auto sent = upstream.writeBefore(Preamble(kind, portField, key), deadline); !sent) {
    if (!isEvicted(client)) {
      logf("tunnel: kind %d: write preamble: %s", kind, errKind(sent.error()));
    }
    return;
  }

  // One direction runs on this thread, the other on its own. The end of one direction is passed
  // on and the other goes on until it ends too; a failure in either ends both.
  try {
    std::jthread toClient([&] { pump(upstream, client.conn); });
    pump(client.conn, upstream);
  } catch (const std::system_error&) {
    upstream.shutdown();
    client.conn.shutdown();
  }
}

Tunnel::Admission Tunnel::begin(Client& client, std::stop_source& evicted) {
  std::unique_lock lock(mu_);
  const auto giveUp = Clock::now() + kEndingWait;
  std::int64_t& open = activeOf(client.kind);
  Admission admission = Admission::kAdmitted;
  for (;;) {
    if (closed_) return Admission::kClosed;
    if (open < cfg_.MaxConnections) break;
    // Connections that never say anything cannot take the place of a game that would.
    std::int64_t ending = 0;
    Client* silent = oldestSilent(client.kind, ending);
    if (silent == nullptr) return Admission::kRefused;
    // Those pushed out end at once, but not in no time: a burst waits for them rather than
    // piling up their threads.
    if (ending < cfg_.MaxConnections) {
      silent->evicted = true;
      silent->conn.shutdown();
      if (silent->upstream != nullptr) silent->upstream->shutdown();
      evicted = silent->stop;
      --open;
      admission = Admission::kMadeRoom;
      break;
    }
    if (changed_.wait_until(lock, giveUp) == std::cv_status::timeout) return Admission::kRefused;
  }
  ++open;
  conns_.insert(&client.conn);
  clients_.push_back(&client);
  ++active_;
  return admission;
}

// The oldest connection of `kind` whose client has never sent a byte, if any; `ending` counts
// those closed to make room whose threads have not ended yet.
Tunnel::Client* Tunnel::oldestSilent(std::uint8_t kind, std::int64_t& ending) {
  ending = 0;
  Client* oldest = nullptr;
  for (Client* candidate : clients_) {
    if (candidate->kind != kind) continue;
    if (candidate->evicted) {
      ++ending;
    } else if (oldest == nullptr && !candidate->conn.hasTalked()) {
      oldest = candidate;
    }
  }
  return oldest;
}

bool Tunnel::track(Conn& upstream, Client& client) {
  std::lock_guard lock(mu_);
  if (closed_ || client.evicted) {
    upstream.shutdown();
    return false;
  }
  conns_.insert(&upstream);
  client.upstream = &upstream;
  return true;
}

void Tunnel::untrack(Conn& upstream, Client& client) {
  std::lock_guard lock(mu_);
  conns_.erase(&upstream);
  client.upstream = nullptr;
}

void Tunnel::forget(Client& client) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(&client.conn);
    std::erase(clients_, &client);
    if (!client.evicted) --activeOf(client.kind);
    if (--active_ == 0) idleSince_ = Clock::now();
  }
  changed_.notify_all();  // a place, or a thread of one pushed out, is free
}

bool Tunnel::isEvicted(const Client& client) {
  std::lock_guard lock(mu_);
  return client.evicted;
}

std::int64_t& Tunnel::activeOf(std::uint8_t kind) {
  return kind == kLogin ? activeLogin_ : activeGame_;
}

}  // namespace qor::tunnel
