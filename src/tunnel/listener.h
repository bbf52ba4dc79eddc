// A TCP listener on the loopback interface with a port chosen by the system.
#pragma once

#include "base/error.h"
#include "base/socket.h"

namespace qor::tunnel {

class Listener {
 public:
  // Listens on 127.0.0.1:0 (IPv4 only). Fails with "listen tcp 127.0.0.1:0: <call>: <reason>".
  [[nodiscard]] static Result<Listener> loopback();

  Listener(Listener&&) = default;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // The bound port; stays readable after shutdown() and close().
  int port() const { return port_; }

  // Blocks until a client connects. After shutdown() it fails (and keeps failing).
  [[nodiscard]] Result<UniqueSocket> accept() const;

  // Stops listening: later connection attempts are refused and a blocked accept() returns with
  // an error. Safe while another thread is inside accept(). (On Windows only closing the socket
  // wakes accept(), so there this closes it and close() finds nothing left to close.)
  [[nodiscard]] Status shutdown();

  // Releases the descriptor. Only once no thread can be inside accept() any more.
  [[nodiscard]] Status close();

 private:
  Listener(UniqueSocket fd, int port) : fd_(std::move(fd)), port_(port) {}

  UniqueSocket fd_;
  int port_ = 0;
  bool stopped_ = false;  // shutdown() has run; read and written by the closing thread only
};

}  // namespace qor::tunnel
