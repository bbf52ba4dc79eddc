#include "tunnel/tunnel.h"

#include <algorithm>
#include <cstring>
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

std::string errKind(const Error& err) {
  if (is(err, kCanceled)) return "canceled";
  if (is(err, kConnClosed)) return "connection closed";
  if (is(err, kHostNotFound)) return "dns: host not found";
  if (is(err, kLookupFailed)) return "dns: lookup failed";
  if (is(err, kTimeout)) return "timeout";
  if (const auto errnum = sysErrno(err)) {
    char buffer[256];
    return ::strerror_r(*errnum, buffer, sizeof buffer);
  }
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
  // A run of failed accepts and a run of refused connections are each logged once, when they
  // begin: a burst of connections, or descriptors running out, must not flood the log.
  bool failing = false;
  bool refusing = false;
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
    auto client = std::make_shared<Conn>(std::move(*accepted));
    const Admission admission = begin(*client, kind);
    if (admission == Admission::kClosed) break;
    if (admission == Admission::kRefused) {
      if (!std::exchange(refusing, true)) {
        logf("tunnel: kind %d: %d connections open, refusing new ones", kind, cfg_.MaxConnections);
      }
      continue;  // the only owner lets go of the client here, which closes it
    }
    refusing = false;
    if (!startHandler(std::move(client), kind, upstreamPort)) {
      logf("tunnel: kind %d: cannot start a connection thread", kind);
    }
  }
  wg_.done();
}

bool Tunnel::startHandler(std::shared_ptr<Conn> client, std::uint8_t kind,
                          std::int64_t upstreamPort) {
  wg_.add(1);
  try {
    std::thread([this, client, kind, upstreamPort] {
      handle(client, kind, upstreamPort);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    forget(*client, Role::kClient, kind);
    wg_.done();
    return false;
  }
}

bool Tunnel::waitUnlessClosed(std::chrono::nanoseconds delay) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, delay, [this] { return closed_; });
}

void Tunnel::handle(std::shared_ptr<Conn> client, std::uint8_t kind, std::int64_t upstreamPort) {
  relay(*client, kind, upstreamPort);
  // Unregister before closing, so Close never shuts down a descriptor that is already closed.
  forget(*client, Role::kClient, kind);
  client.reset();
  wg_.done();
}

void Tunnel::relay(Conn& client, std::uint8_t kind, std::int64_t upstreamPort) {
  auto dialed = cfg_.dial(stop_.get_token(), "tcp", joinHostPort(cfg_.Host, upstreamPort));
  if (!dialed) {
    logf("tunnel: kind %d: dial upstream: %s", kind, errKind(dialed.error()));
    return;
  }
  Conn upstream(std::move(*dialed));
  if (!track(upstream)) return;
  forward(client, upstream, kind);
  forget(upstream, Role::kUpstream, kind);
}

void Tunnel::forward(Conn& client, Conn& upstream, std::uint8_t kind) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = key_;
  }
  client.setNoDelay();
  upstream.setNoDelay();

  // A login server needs to know where the game connections will come from; a game connection
  // carries no port.
  const auto portField = static_cast<std::uint16_t>(kind == kLogin ? gamePort_ : 0);
  const auto deadline = Clock::now() + cfg_.DialTimeout;
  if (auto sent = upstream.writeBefore(Preamble(kind, portField, key), deadline); !sent) {
    logf("tunnel: kind %d: write preamble: %s", kind, errKind(sent.error()));
    return;
  }

  // One direction runs on this thread, the other on its own. The end of one direction is passed
  // on and the other goes on until it ends too; a failure in either ends both.
  try {
    std::jthread toClient([&] { pump(upstream, client); });
    pump(client, upstream);
  } catch (const std::system_error&) {
    upstream.shutdown();
    client.shutdown();
  }
}

Tunnel::Admission Tunnel::begin(Conn& client, std::uint8_t kind) {
  std::lock_guard lock(mu_);
  if (closed_) return Admission::kClosed;
  std::int64_t& open = activeOf(kind);
  if (open >= cfg_.MaxConnections) return Admission::kRefused;
  ++open;
  conns_.insert(&client);
  ++active_;
  return Admission::kAdmitted;
}

bool Tunnel::track(Conn& upstream) {
  std::lock_guard lock(mu_);
  if (closed_) {
    upstream.shutdown();
    return false;
  }
  conns_.insert(&upstream);
  return true;
}

void Tunnel::forget(Conn& conn, Role role, std::uint8_t kind) {
  std::lock_guard lock(mu_);
  conns_.erase(&conn);
  if (role != Role::kClient) return;
  --activeOf(kind);
  if (--active_ == 0) idleSince_ = Clock::now();
}

std::int64_t& Tunnel::activeOf(std::uint8_t kind) {
  return kind == kLogin ? activeLogin_ : activeGame_;
}

}  // namespace qor::tunnel
