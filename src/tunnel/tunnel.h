// The local relay: two loopback listeners (login and game) whose every client connection is
// forwarded to the real server, opened with the preamble that carries the session key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/socket.h"
#include "tunnel/listener.h"
#include "tunnel/wait_group.h"

namespace qor::tunnel {

class Conn;

// Opens an upstream connection: (stop token of the relay, network "tcp", "host:port").
using DialFunc = std::function<Result<UniqueSocket>(std::stop_token, const std::string& network,
                                                    const std::string& address)>;

struct Config {
  std::string Host;            // host of the real servers
  std::int64_t LoginPort = 0;  // port of the real login server, 1..65535
  std::int64_t GamePort = 0;   // port of the real game server, 1..65535
  std::string Key;             // initial session key (see checkKey)
  // Limit for connecting to a real server and for writing the preamble; 10 s when not positive.
  std::chrono::nanoseconds DialTimeout{0};
  // Client connections each listener handles at once; 64 when not positive. A game opens a
  // handful. At the limit, the oldest connection whose client has never sent a byte is closed
  // to make room (one that has talked never is); when every one has talked, a new connection is
  // closed as soon as it is accepted. Each burst of either is logged once.
  std::int64_t MaxConnections = 0;
  // Receives every log line, already formatted. Absent: lines are dropped.
  std::function<void(const std::string&)> Logf;
  // Test seam for upstream connections. Absent: dialTcp bounded by DialTimeout.
  DialFunc dial;
};

class Tunnel {
 public:
  // Checks the configuration (host, ports, key), binds both listeners on 127.0.0.1 with ports
  // chosen by the system and starts their accept loops. Nothing is opened when it fails:
  //   "tunnel: invalid server address %q login=%d game=%d", the key errors of checkKey,
  //   "tunnel: listen login: %w", "tunnel: listen game: %w".
  // No connection to the real servers is made here.
  [[nodiscard]] static Result<std::shared_ptr<Tunnel>> Start(Config config);

  // Closes the relay if nobody did. Must not run on one of the relay's own threads.
  ~Tunnel();

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Replaces the key carried by connections whose upstream side opens from now on. On a key that
  // breaks the rules it returns checkKey's error and keeps the current key. Any thread.
  [[nodiscard]] Status SetKey(std::string_view key);

  // Local ports of the login and game listeners; fixed at Start, readable after Close. No lock.
  int LoginPort() const { return loginPort_; }
  int GamePort() const { return gamePort_; }

  // Client connections being handled, including those still connecting upstream.
  [[nodiscard]] std::int64_t Active();

  // Ends every connection, stops both listeners (connections to the ports are refused from then
  // on) and waits until every relay thread has ended. Returns the listeners' close failures
  // joined. Idempotent: a later call waits for the first one to finish and returns nothing.
  // Any thread but the relay's own.
  Status Close();

  // Runs `wait`, then blocks until the relay has had no client connection for `grace`, counted
  // from the later of wait's return and the end of the last connection, and closes it. Returns
  // without closing when another caller closes the relay first. Polls at most every 100 ms.
  // Any thread but the relay's own.
  void CloseAfter(std::function<void()> wait, std::chrono::nanoseconds grace);

 private:
  enum class Admission { kAdmitted, kMadeRoom, kRefused, kClosed };
  struct Client;

  Tunnel(Config config, Listener login, Listener game);

  template <typename... Args>
  void logf(std::string_view fmt, const Args&... args) const {
    cfg_.Logf(format(fmt, args...));
  }

  void serve(Listener& listener, std::uint8_t kind, std::int64_t upstreamPort);
  bool startHandler(std::shared_ptr<Client> client, std::int64_t upstreamPort);
  void handle(std::shared_ptr<Client> client, std::int64_t upstreamPort);
  void relay(Client& client, std::int64_t upstreamPort);
  void forward(Client& client, Conn& upstream);
  bool waitUnlessClosed(std::chrono::nanoseconds delay);

  // Admits `client` within its listener's limit; when it made room, `evicted` is the stop of
  // the connection closed for it, to be requested once the lock is released.
  [[nodiscard]] Admission begin(Client& client, std::stop_source& evicted);
  Client* oldestSilent(std::uint8_t kind, std::int64_t& ending);
  [[nodiscard]] bool track(Conn& upstream, Client& client);
  void untrack(Conn& upstream, Client& client);
  void forget(Client& client);
  bool isEvicted(const Client& client);
  std::int64_t& activeOf(std::uint8_t kind);

  const Config cfg_;
  Listener login_;
  Listener game_;
  const int loginPort_;
  const int gamePort_;
  std::stop_source stop_;
  WaitGroup wg_;

  std::mutex mu_;
  std::condition_variable changed_;  // closed_ or closeFinished_ was set, or a client ended
  std::string key_;
  bool closed_ = false;
  bool closeFinished_ = false;
  std::unordered_set<Conn*> conns_;
  std::vector<Client*> clients_;  // admitted client connections, oldest first
  std::int64_t active_ = 0;
  // Client connections per listener, within cfg_.MaxConnections; those closed to make room no
  // longer count, though they are still in active_ until their threads end.
  std::int64_t activeLogin_ = 0;
  std::int64_t activeGame_ = 0;
  std::chrono::steady_clock::time_point idleSince_;
};

// The word logged for a failed upstream connection or preamble write: "canceled",
// "connection closed", "dns: host not found", "dns: lookup failed", "timeout", the system's own
// error text, or "network error".
[[nodiscard]] std::string errKind(const Error& err);

}  // namespace qor::tunnel
