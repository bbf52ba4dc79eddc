// The login and game servers as the relay meets them: each connection must open with the relay's
// preamble carrying an issued session key; after it, every byte is echoed back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "issued_keys.h"

namespace qor::devserver {

// What a relayed connection announced in its preamble.
struct RelayedConnection {
  std::uint8_t kind = 0;   // 1 login, 2 game
  std::uint16_t port = 0;  // the relay's game port on a login connection, 0 on a game connection
  std::string key;
};

// Every connection whose preamble was accepted, in order of acceptance. Any thread.
class ConnectionLog {
 public:
  void add(RelayedConnection connection);
  std::vector<RelayedConnection> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<RelayedConnection> connections_;
};

class GameServer {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) for connections of `kind` (tunnel::kLogin or
  // tunnel::kGame). With `listen` false the port is held but never listened on, so connections
  // are refused. Fails when the port cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<GameServer>> bind(std::uint8_t kind, int port,
                                                                bool listen, const IssuedKeys& keys,
                                                                ConnectionLog& log);
  ~GameServer();
  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  int port() const { return port_; }

  // Starts accepting on a thread of its own (nothing when not listening).
  [[nodiscard]] Status start();

  // Closes every connection and joins every thread. Idempotent; also run by the destructor.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  GameServer(std::uint8_t kind, UniqueFd socket, int port, bool listening, UniqueFd wake,
             const IssuedKeys& keys, ConnectionLog& log);

  void acceptLoop();
  // Whether stop() was called, waiting at most `limit` for it.
  bool stopRequestedWithin(std::chrono::milliseconds limit);
  void launch(UniqueFd connection, const std::string& peer);
  void serve(int fd, const std::string& peer);
  Result<RelayedConnection> readPreamble(int fd);
  void echo(int fd);
  void untrack(int fd);
  void reapFinished();
  const char* name() const;

  const std::uint8_t kind_;
  UniqueFd socket_;
  const int port_;
  const bool listening_;
  UniqueFd wake_;  // an eventfd that ends the accept loop
  const IssuedKeys& keys_;
  ConnectionLog& log_;

  std::thread acceptor_;
  std::mutex mu_;  // guards the members below
  bool stopping_ = false;
  std::set<int> open_;  // connections being served, shut down on stop
  std::list<Worker> workers_;
};

}  // namespace qor::devserver
