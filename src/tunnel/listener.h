// A TCP listener on the loopback interface with a port chosen by the system.
#pragma once

#include "base/error.h"
#include "base/unique_fd.h"

namespace qor::tunnel {

class Listener {
 public:
  // Listens on 127.0.0.1:0 (IPv4 only). Fails with "listen tcp 127.0.0.1:0: <call>: <reason>".
  [[nodiscard]] static Result<Listener> loopback();

  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = default;

  // The bound port; stays readable after shutdown() and close().
  int port() const { return port_; }

  // Blocks until a client connects. After shutdown() it fails (and keeps failing).
  [[nodiscard]] Result<UniqueFd> accept() const;

  // Stops listening: later connection attempts are refused and a blocked accept() returns with
  // an error. Safe while another thread is inside accept().
  [[nodiscard]] Status shutdown();

  // Releases the descriptor. Only once no thread can be inside accept() any more.
  [[nodiscard]] Status close();

 private:
  Listener(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}

  UniqueFd fd_;
  int port_ = 0;
};

}  // namespace qor::tunnel
