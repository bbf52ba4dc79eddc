/*
 * Drives the relay end to end over real loopback sockets: a test starts a Tunnel towards an
 * upstream it controls, connects as a client, and checks the bytes, the end of the connection, the
 * log lines and the count from Active. Small helper servers and resolvers answer, refuse or hang
 * on demand, and the config's dial hook stands in for the upstream connect where a plain socket
 * cannot produce the situation. The relay and the helpers run threads, so what a thread or hook
 * captures by reference is declared before it. The last tests call errKind, dialTcp and the
 * address helpers directly, without a relay.
 */
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"
#ifndef _WIN32
#include <unistd.h>

#include "support/descriptor_limit.h"
#endif
#include "tunnel/conn.h"
#include "tunnel/dial.h"
#include "tunnel/preamble.h"

namespace qor::tunnel {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on a peer, so a broken relay fails a test instead of hanging it.
constexpr int kPeerTimeoutMs = 10'000;

// ---- Sockets on 127.0.0.1 ---------------------------------------------------------------------

using testing::ipv4TcpSockets;
using testing::TcpSocketInfo;
using testing::TcpState;
using testing::waitDelivered;

// A failed connect is recorded as a test failure here, but the test goes on with whatever socket
// came back.
UniqueSocket connectTo(int port) {
  int err = 0;
  UniqueSocket fd = testing::connectLoopbackSocket(port, &err);
  EXPECT_EQ(err, 0) << socketErrnoText(err);
  return fd;
}

// The errno of a connection attempt; 0 when it was accepted.
int connectErrno(int port) {
  int err = 0;
  (void)testing::connectLoopbackSocket(port, &err);
  return err;
}

// ASSERT_EQ needs a function that returns void, hence this wrapper. A failure leaves only the
// wrapper, not the calling test. The qor:: prefix matters: the bare name would find this function
// instead of the library's.
void sendAll(NativeSocket fd, std::string_view data) { ASSERT_EQ(qor::sendAll(fd, data), 0); }

bool waitReadable(NativeSocket fd) { return testing::waitReadable(fd, kPeerTimeoutMs); }

// Reads exactly `size` bytes; fewer when the peer ends, fails or stays silent too long.
std::string readExactly(NativeSocket fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size && waitReadable(fd)) {
    // Asks for no more than is still missing, so later bytes stay in the socket. readPreamble
    // depends on this: reading past the key would swallow the start of the payload.
    const std::ptrdiff_t n = receiveSome(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer ends the connection (end of stream or reset); bytes before the end are
// dropped.
bool readsEndOfStream(NativeSocket fd) {
  char buffer[4096];
  while (waitReadable(fd)) {
    const std::ptrdiff_t n = receiveSome(fd, buffer, sizeof buffer);
    // A reset counts as an end too, because TCP may send one instead of an orderly end when a
    // socket is closed with unread bytes.
    if (n == 0 || (n < 0 && testing::lastSocketErrno() == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  // The peer stayed silent for the whole wait, so its connection counts as still open.
  return false;
}

// A preamble as the servers read it: fixed header, then as many key bytes as it announces.
std::string readPreamble(NativeSocket fd) {
  std::string header = readExactly(fd, kPreambleHeaderLength);
  // A short header is handed back as it is. Bytes 8 and 9 may not exist in it, and the caller's
  // comparison then shows what did arrive.
  if (header.size() != kPreambleHeaderLength) return header;
  // The key length is stored low byte first: 0x20 0x00 gives 32. Going through unsigned char keeps
  // a byte of 0x80 or more from being sign-extended.
  const std::size_t keyLength =
      static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
  return header + readExactly(fd, keyLength);
}

// A listening socket on 127.0.0.1 standing in for a real server.
class Upstream {
 public:
  // The backlog bounds how many connections may wait to be accepted; StalledServer passes 0 to get
  // a queue that fills up at once.
  explicit Upstream(int backlog = SOMAXCONN) {
    fd_ = testing::listenLoopback(backlog, &port_);
    if (!fd_) ADD_FAILURE() << "upstream listener: " << socketErrnoText(testing::lastSocketErrno());
  }

  int port() const { return port_; }
  NativeSocket fd() const { return fd_.get(); }

  UniqueSocket accept() {
    // The wait bounds the accept: if the relay does not connect in time, the caller gets an empty
    // socket and has to test for it.
    if (!waitReadable(fd_.get())) return UniqueSocket();
    int error = 0;
    return acceptSocket(fd_.get(), &error);
  }

 private:
  UniqueSocket fd_;
  int port_ = 0;
};

// A port on which nothing listens: bound (so no one else takes it) but never listening.
class ClosedPort {
 public:
  ClosedPort() { port_ = testing::boundQuietPort(fd_); }
  int port() const { return port_; }

 private:
  // Held for the life of the object, because closing it would give the port up to others.
  UniqueSocket fd_;
  int port_ = 0;
};

// A real server that records everything each connection receives (preamble first) and echoes
// the bytes after the preamble back.
class EchoServer {
 public:
  // The thread starts inside the initializer list and uses the listener, the mutex and the vectors
  // right away. That works because acceptor_ is the last member and is therefore constructed after
  // all of them.
  EchoServer() : acceptor_([this] { acceptLoop(); }) {}

  // Setting stopping_ and shutting down the open connections happen under one lock. A connection
  // is thus either listed in open_ and shut down here, or it meets stopping_ in acceptLoop and is
  // dropped; none can slip in between and keep an echo thread waiting.
  ~EchoServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Shutdown rather than close: the echo thread owns the socket and may be blocked reading it.
      // The shutdown makes that read return, and the thread then closes the socket itself.
      for (NativeSocket fd : open_) (void)shutdownSocket(fd, ShutDirection::kBoth);
    }
    // Wakes the accept loop: shutting the listener down does where that is enough, a last
    // connection does where it is not (Windows).
    (void)shutdownSocket(upstream_.fd(), ShutDirection::kBoth);
    (void)testing::connectLoopbackSocket(upstream_.port());
    // The accept loop is joined first because it is what appends to echoes_; walking that vector
    // while it can still grow would be a race.
    acceptor_.join();
    for (std::thread& t : echoes_) t.join();
  }

  int port() const { return upstream_.port(); }

  // What connection `index` (in accept order) has received, once it holds `size` bytes or
  // has ended.
  std::string received(std::size_t index, std::size_t size) {
    std::unique_lock lock(mu_);
    // The index is tested before the record, since the relay may not have connected upstream yet
    // when a test asks.
    cv_.wait_for(lock, std::chrono::milliseconds(kPeerTimeoutMs), [&] {
      return index < log_.size() && (log_[index].bytes.size() >= size || log_[index].ended);
    });
    // After a time-out this gives whatever came in, or an empty string for a connection that was
    // not seen, so the caller's comparison reports the difference.
    return index < log_.size() ? log_[index].bytes : std::string();
  }

  // Whether connection `index` has seen its end, waiting for it.
  bool ended(std::size_t index) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kPeerTimeoutMs),
                        [&] { return index < log_.size() && log_[index].ended; });
  }

 private:
  struct Record {
    std::string bytes;
    bool ended = false;
  };

  void acceptLoop() {
    for (;;) {
      int error = 0;
      // A failed accept ends the loop. The destructor counts on that when it shuts the listener
      // down.
      UniqueSocket fd = acceptSocket(upstream_.fd(), &error);
      if (!fd) return;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Only the raw handle is listed here; ownership moves into the echo thread below.
      open_.push_back(fd.get());
      log_.emplace_back();
      // The index is taken under the lock, so it follows accept order. The thread gets an index
      // and not a reference because log_ may reallocate when the next connection is added. The
      // lambda is mutable so that it can move conn on to echo.
      echoes_.emplace_back([this, index = log_.size() - 1, conn = std::move(fd)]() mutable {
        echo(index, std::move(conn));
      });
    }
  }

  // Records the preamble without echoing it, then records each block before sending it back. A
  // client that has read its answer can therefore rely on those bytes being in the log already.
  void echo(std::size_t index, UniqueSocket fd) {
    record(index, readPreamble(fd.get()));
    char buffer[4096];
    for (;;) {
      const std::ptrdiff_t n = receiveSome(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      record(index, std::string(buffer, static_cast<std::size_t>(n)));
      if (qor::sendAll(fd.get(), {buffer, static_cast<std::size_t>(n)}) != 0) break;
    }
    std::lock_guard lock(mu_);
    log_[index].ended = true;
    // Removed under the lock while the socket is still open; fd closes after the lock is released.
    // Otherwise the destructor could shut down a handle number that the system has meanwhile given
    // to another socket.
    std::erase(open_, fd.get());
    cv_.notify_all();
  }

  void record(std::size_t index, const std::string& bytes) {
    std::lock_guard lock(mu_);
    log_[index].bytes += bytes;
    cv_.notify_all();
  }

  Upstream upstream_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Record> log_;
  std::vector<NativeSocket> open_;
  std::vector<std::thread> echoes_;
  std::thread acceptor_;
};

// The relay's log lines.
class LogLines {
 public:
  // The returned function points back at this object, so a LogLines has to outlive every relay
  // that writes to it. The lock is needed because the relay logs from its own threads.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  // Returns a copy, so a test can inspect the lines while the relay may still be adding some.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ---- What the kernel reports about our sockets -----------------------------------------------

// Waits until some connection attempt to `port` is stuck in SYN_SENT.
bool connectPendingTo(int port) {
  // 10,000 / 5 makes 2000 rounds with a 5 ms pause in each, so the poll covers at least
  // kPeerTimeoutMs. activeBecomes and counterBecomes count the same way.
  for (int i = 0; i < kPeerTimeoutMs / 5; ++i) {
    for (const TcpSocketInfo& s : ipv4TcpSockets()) {
      if (s.remotePort == port && s.state == TcpState::kConnecting) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A resolver that answers only once released, standing in for one that stalls; every name is
// 127.0.0.1. A dial may give up on a lookup and leave it running: the destructor releases the
// lookups and waits until they have returned.
class StalledResolver {
 public:
  ~StalledResolver() {
    release();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kPeerTimeoutMs), [&] { return running_ == 0; });
  }

  LookupFunc lookup() {
    return [this](const char*, const char* service, const addrinfo* hints, addrinfo** result) {
      {
        std::unique_lock lock(mu_);
        ++started_;
        ++running_;
        cv_.notify_all();
        // released_ is not set back, so a lookup that begins after release() passes straight
        // through.
        cv_.wait(lock, [&] { return released_; });
      }
      // AI_NUMERICHOST makes getaddrinfo parse the literal address without asking a real resolver.
      // The caller's hints are const, so the flag goes into a copy.
      addrinfo numeric = *hints;
      numeric.ai_flags |= AI_NUMERICHOST;
      const int code = ::getaddrinfo("127.0.0.1", service, &numeric, result);
      // Notifying with the lock held matters: the destructor needs mu_ to finish its wait, so it
      // cannot destroy cv_ while notify_all is still running.
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
      return code;
    };
  }

  // Waits until a lookup has begun.
  bool started() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kPeerTimeoutMs),
                        [&] { return started_ > 0; });
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0;
  int running_ = 0;
};

// ---- Fixture -----------------------------------------------------------------------------------

class RelayTest : public ::testing::Test {
 protected:
  // The log goes to the fixture's log_. GoogleTest builds a new fixture for each test, so the
  // lines checked in a test come from that test's relays alone.
  Config config(int loginPort, int gamePort, std::string key = "first-key") {
    Config c;
    c.Host = "127.0.0.1";
    c.LoginPort = loginPort;
    c.GamePort = gamePort;
    c.Key = std::move(key);
    c.Logf = log_.sink();
    return c;
  }

  // Gives back null when Start fails, which is why callers assert on the result before using it.
  // The streamed message is evaluated only if the expectation fails, so error() is not called on a
  // success.
  std::shared_ptr<Tunnel> start(Config c) {
    auto started = Tunnel::Start(std::move(c));
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : nullptr;
  }

  // A client connection that has been forwarded and answered once, so it is fully relayed.
  UniqueSocket relayedClient(int port, std::string_view hello) {
    UniqueSocket client = connectTo(port);
    sendAll(client.get(), hello);
    EXPECT_EQ(readExactly(client.get(), hello.size()), hello);
    return client;
  }

  LogLines log_;
};

// Takes the int ports that the relay and the servers report; a real port fits the 16 bits of the
// field.
std::string preamble(std::uint8_t kind, int port, std::string_view key) {
  return Preamble(kind, static_cast<std::uint16_t>(port), key);
}

// ---- Start -------------------------------------------------------------------------------------

TEST_F(RelayTest, StartRejectsBadConfigurationAndOpensNothing) {
  struct Case {
    std::string name;
    std::string host;
    std::int64_t login;
    std::int64_t game;
    std::string key;
    std::string error;
  };
  // The values sit just outside the limits: ports 0 and 65536 around the range 1 to 65535, and a
  // key of 65 bytes against a maximum of 64. Where address and key are both bad, the address error
  // has to win, which fixes the order of the checks.
  const Case cases[] = {
      {"empty host", "", 15000, 15100, "k",
       "tunnel: invalid server address \"\" login=15000 game=15100"},
      {"login port 0", "srv", 0, 15100, "k",
       "tunnel: invalid server address \"srv\" login=0 game=15100"},
      {"game port 65536", "srv", 15000, 65536, "k",
       "tunnel: invalid server address \"srv\" login=15000 game=65536"},
      {"negative port", "srv", -1, 15100, "k",
       "tunnel: invalid server address \"srv\" login=-1 game=15100"},
      {"address before key", "", 0, 0, std::string(65, 'k'),
       "tunnel: invalid server address \"\" login=0 game=0"},
      {"65-byte key", "srv", 15000, 15100, std::string(65, 'k'), "tunnel: key is 65 bytes, max 64"},
      {"key with a tab", "srv", 15000, 15100, "a\tb", "tunnel: key is not printable ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config(static_cast<int>(c.login), static_cast<int>(c.game), c.key);
    cfg.Host = c.host;
    cfg.LoginPort = c.login;
    cfg.GamePort = c.game;
    // Counted after the Config is built, so the comparison measures Start alone. A listener opened
    // before the checks and left behind would show up as an extra handle.
    const std::size_t before = testing::openHandles();
    auto started = Tunnel::Start(cfg);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(testing::openHandles(), before);
  }
}

TEST_F(RelayTest, ListensOnTwoDistinctLoopbackPorts) {
  auto relay = start(config(15000, 15100));
  ASSERT_TRUE(relay);
  EXPECT_NE(relay->LoginPort(), 0);
  EXPECT_NE(relay->GamePort(), 0);
  EXPECT_NE(relay->LoginPort(), relay->GamePort());

  // Asks the kernel's socket table instead of the relay. The table can hold sockets of other
  // processes, so entries in other states or on other ports are skipped; a total of 2 then means
  // one listener for each port.
  int listening = 0;
  for (const TcpSocketInfo& s : ipv4TcpSockets()) {
    if (s.state != TcpState::kListening) continue;
    if (s.localPort != relay->LoginPort() && s.localPort != relay->GamePort()) continue;
    EXPECT_TRUE(s.loopbackLocal) << "port " << s.localPort;
    ++listening;
  }
  EXPECT_EQ(listening, 2);
  EXPECT_EQ(relay->Active(), 0);
}

// ---- Forwarding --------------------------------------------------------------------------------

TEST_F(RelayTest, ForwardsEachKindBehindItsPreamble) {
  EchoServer loginServer;
  EchoServer gameServer;
  auto relay = start(config(loginServer.port(), gameServer.port(), "session-key"));
  ASSERT_TRUE(relay);

  struct Case {
    std::string name;
    int localPort;
    EchoServer* server;
    std::string preamble;
  };
  const Case cases[] = {
      {"login carries the game listener port", relay->LoginPort(), &loginServer,
       preamble(kLogin, relay->GamePort(), "session-key")},
      {"game carries port 0", relay->GamePort(), &gameServer, preamble(kGame, 0, "session-key")},
  };
  // Earlier clients stay open in this vector, so Active has to be 1 after the first case and 2
  // after the second.
  std::vector<UniqueSocket> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueSocket& client = clients.emplace_back(connectTo(c.localPort));
    sendAll(client.get(), "first,");
    sendAll(client.get(), "second");
    // 6 + 6 bytes. TCP keeps the order of bytes but not the borders between sends, so the answer
    // is checked as one run.
    EXPECT_EQ(readExactly(client.get(), 12), "first,second");
    EXPECT_EQ(relay->Active(), static_cast<std::int64_t>(clients.size()));

    const std::string want = c.preamble + "first,second";
    // Index 0 in both cases, since each kind has a server of its own.
    EXPECT_EQ(c.server->received(0, want.size()), want);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelayTest, RefusedUpstreamClosesTheClientAndLogsTheSystemError) {
  ClosedPort nothing;
  auto relay = start(config(nothing.port(), nothing.port()));
  ASSERT_TRUE(relay);

  UniqueSocket client = connectTo(relay->LoginPort());
  EXPECT_TRUE(readsEndOfStream(client.get()));
  // Read straight after the client's end of stream, without a further wait. The relay therefore
  // has to log the line and lower Active before it lets the client see the end.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"tunnel: kind 1: dial upstream: " +
                                                   socketErrnoText(ECONNREFUSED)});
  EXPECT_EQ(relay->Active(), 0);

  // The relay goes on serving.
  UniqueSocket second = connectTo(relay->GamePort());
  EXPECT_TRUE(readsEndOfStream(second.get()));
  EXPECT_EQ(log_.lines().size(), 2u);
  EXPECT_EQ(log_.lines().back(), "tunnel: kind 2: dial upstream: " + socketErrnoText(ECONNREFUSED));
}

// A server whose accept queue is full drops new connection attempts, so connect() hangs.
class StalledServer {
 public:
  // With a backlog of 0, one connection that nobody accepts is enough to fill the queue. filler_
  // is a member so that the place stays taken, and upstream_ has to be declared before it because
  // filler_ connects to its port.
  StalledServer() : upstream_(0), filler_(connectTo(upstream_.port())) {}
  int port() const { return upstream_.port(); }

 private:
  Upstream upstream_;
  UniqueSocket filler_;
};

TEST_F(RelayTest, CloseEndsAnUpstreamConnectInProgress) {
  StalledServer stalled;
  Config cfg = config(stalled.port(), stalled.port());
  cfg.DialTimeout = 30s;  // far longer than the test needs: only Close ends the attempt
  auto relay = start(cfg);
  ASSERT_TRUE(relay);

  UniqueSocket client = connectTo(relay->LoginPort());
  // Waits until the kernel shows the connect in progress. Without this, Close could run before the
  // dial had begun and the test would pass without having interrupted anything.
  ASSERT_TRUE(connectPendingTo(stalled.port()));
  EXPECT_TRUE(relay->Close());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"tunnel: kind 1: dial upstream: canceled"});
  EXPECT_TRUE(readsEndOfStream(client.get()));
  EXPECT_EQ(relay->Active(), 0);
}

TEST_F(RelayTest, CloseEndsAnUpstreamNameLookupInProgress) {
  StalledResolver resolver;
  Config cfg = config(15000, 15100);
  cfg.Host = "login.example";
  cfg.dial = [&resolver](std::stop_token stop, const std::string& network,
                         const std::string& address) {
    // The 30 s are far more than the 5 s allowed below, so a dial that ends in time was ended by
    // the stop token and not by its own time-out.
    return dialTcp(std::move(stop), network, address, 30s, resolver.lookup());
  };
  auto relay = start(cfg);
  ASSERT_TRUE(relay);

  UniqueSocket client = connectTo(relay->LoginPort());
  ASSERT_TRUE(resolver.started());
  // Close runs on a thread of its own, so a relay that waits for the resolver shows up as a failed
  // expectation after 5 s rather than a hung test.
  auto closing = std::async(std::launch::async, [&] { return relay->Close(); });
  const bool closedDuringLookup = closing.wait_for(5s) == std::future_status::ready;
  resolver.release();  // lets a relay that waits for the resolver end the test
  EXPECT_TRUE(closedDuringLookup);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"tunnel: kind 1: dial upstream: canceled"});
  EXPECT_TRUE(readsEndOfStream(client.get()));
}

TEST_F(RelayTest, UpstreamConnectGivesUpAfterDialTimeout) {
  StalledServer stalled;
  Config cfg = config(stalled.port(), stalled.port());
  cfg.DialTimeout = 20ms;
  auto relay = start(cfg);
  ASSERT_TRUE(relay);

  UniqueSocket client = connectTo(relay->GamePort());
  EXPECT_TRUE(readsEndOfStream(client.get()));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"tunnel: kind 2: dial upstream: timeout"});
  EXPECT_EQ(relay->Active(), 0);
}

TEST_F(RelayTest, DialSeamGetsTheUpstreamAddress) {
  struct Case {
    std::string host;
    std::string address;
  };
  // An IPv6 host gets brackets, so that its own colons cannot be mistaken for the one before the
  // port.
  const Case cases[] = {{"login.example", "login.example:15000"}, {"::1", "[::1]:15000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::mutex mu;
    std::vector<std::string> dialed;
    Config cfg = config(15000, 15100);
    cfg.Host = c.host;
    cfg.dial = [&](std::stop_token, const std::string& network,
                   const std::string& address) -> Result<UniqueSocket> {
      std::lock_guard lock(mu);
      dialed.push_back(network + " " + address);
      // The error names a host, yet the log line expected below holds just "dns: host not found":
      // the relay logs the kind of failure, not its full text.
      return fail(lookupError("login.example", EAI_NONAME));
    };
    auto relay = start(cfg);
    ASSERT_TRUE(relay);
    UniqueSocket client = connectTo(relay->LoginPort());
    EXPECT_TRUE(readsEndOfStream(client.get()));
    // Has to come before the check: dialed is read below without taking mu, which is sound only
    // once the relay's connection threads are done.
    ASSERT_TRUE(relay->Close());
    EXPECT_EQ(dialed, std::vector<std::string>{"tcp " + c.address});
  }
  // log_ collects over both rounds of the loop, hence two equal lines.
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>(2, "tunnel: kind 1: dial upstream: dns: host not found"));
}

TEST_F(RelayTest, FailedPreambleWriteClosesBothSides) {
  // The upstream connection is a socket whose peer is already gone.
  Config cfg = config(15000, 15100);
  // Set on the relay's thread, read here once its log line is in.
  std::atomic<int> peerGone = 0;
  cfg.dial = [&peerGone](std::stop_token, const std::string&,
                         const std::string&) -> Result<UniqueSocket> {
    testing::ConnectedPair pair = testing::connectedPair();
    if (!pair.local || !pair.remote) return fail("no connected pair");
    // dropFarSide hands back the errno that the relay's write is expected to fail with, so the
    // test does not tie itself to one error number.
    peerGone = testing::dropFarSide(pair);
    // pair.local is a member of a local variable, so a plain return would not move it.
    return std::move(pair.local);
  };
  auto relay = start(cfg);
  ASSERT_TRUE(relay);

  UniqueSocket client = connectTo(relay->GamePort());
  EXPECT_TRUE(readsEndOfStream(client.get()));
  const std::vector<std::string> lines = log_.lines();
  EXPECT_EQ(lines, std::vector<std::string>{"tunnel: kind 2: write preamble: " +
                                            socketErrnoText(peerGone.load())});
  EXPECT_EQ(relay->Active(), 0);
}

// Bytes that differ from their neighbours, so a lost or reordered block shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Adds two cycles: i % 23 steps through the letters, and i / 4096 % 3 shifts them by 0 to 2 from
  // one 4096-byte block to the next. Index 4096 gives 4096 % 23 = 2 plus 1, so 'd'. The result
  // stays between 'a' and 'y'.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23 + i / 4096 % 3);
  return bytes;
}

// Everything the peer sends until it ends its sending side (or fails, or stays silent too long).
std::string readToEnd(NativeSocket fd) {
  std::string out;
  char buffer[32 * 1024];
  while (waitReadable(fd)) {
    const std::ptrdiff_t n = receiveSome(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(RelayTest, HalfCloseIsPassedOnAndTheOtherDirectionGoesOn) {
  enum class First { kClient, kUpstream };
  struct Case {
    std::string name;
    First first;
    std::size_t size;
  };
  // 10 bytes fit into a single read, while 4u << 20 is 4,194,304 bytes and takes many. In the
  // large cases the end of stream must not overtake data that is still on its way through the
  // relay.
  const Case cases[] = {
      {"client ends a 10-byte request, then reads the answer", First::kClient, 10},
      {"client ends a 4 MiB request, then reads the answer", First::kClient, 4u << 20},
      {"server ends a 10-byte greeting, then reads the reply", First::kUpstream, 10},
      {"server ends a 4 MiB greeting, then reads the reply", First::kUpstream, 4u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream server;
    auto relay = start(config(server.port(), server.port()));
    ASSERT_TRUE(relay);
    const std::string data = pattern(c.size);

    // The server answers a request only once it has ended (client first), or sends its
    // greeting and ends its side before reading (server first).
    std::string serverGot;
    // Runs on a thread of its own because both ends have to move at once: a sender of 4 MiB can
    // block until the other side reads. On an early return from the test, client is destroyed
    // before this thread is joined, which ends the connection the thread may be waiting on.
    std::jthread serverSide([&] {
      UniqueSocket conn = server.accept();
      if (!conn) return;
      readPreamble(conn.get());
      if (c.first == First::kClient) {
        serverGot = readToEnd(conn.get());
        sendAll(conn.get(), serverGot);
      } else {
        sendAll(conn.get(), data);
        (void)shutdownSocket(conn.get(), ShutDirection::kSend);
        serverGot = readToEnd(conn.get());
      }
    });

    UniqueSocket client = connectTo(relay->LoginPort());
    if (c.first == First::kClient) {
      sendAll(client.get(), data);
      // Ends the sending side only; the answer still has to come back over the same connection.
      ASSERT_EQ(shutdownSocket(client.get(), ShutDirection::kSend), 0);
      const std::string answer = readToEnd(client.get());
      EXPECT_EQ(answer.size(), data.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 4 MiB.
      // The size check before it still gives useful numbers.
      EXPECT_TRUE(answer == data);
    } else {
      const std::string greeting = readToEnd(client.get());
      EXPECT_EQ(greeting.size(), data.size());
      EXPECT_TRUE(greeting == data);
      sendAll(client.get(), data);
      ASSERT_EQ(shutdownSocket(client.get(), ShutDirection::kSend), 0);
      EXPECT_TRUE(readsEndOfStream(client.get()));
    }
    // serverGot belongs to the server thread until this join; reading it earlier would be a race.
    serverSide.join();
    EXPECT_EQ(serverGot.size(), data.size());
    EXPECT_TRUE(serverGot == data);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelayTest, FailureInOneDirectionEndsBoth) {
  Upstream server;
  auto relay = start(config(server.port(), server.port()));
  ASSERT_TRUE(relay);
  UniqueSocket client = connectTo(relay->LoginPort());
  sendAll(client.get(), "hello");
  UniqueSocket upstream = server.accept();
  ASSERT_TRUE(upstream);
  readPreamble(upstream.get());
  // Shows that the connection is relayed before the reset comes, so the end seen by the client
  // stems from the reset and not from a failed start.
  EXPECT_EQ(readExactly(upstream.get(), 5), "hello");

  // The server resets its connection: the client's side ends too, though it never ended its own.
  testing::closeWithReset(upstream);
  EXPECT_TRUE(readsEndOfStream(client.get()));
}

// ---- Limits ------------------------------------------------------------------------------------

// Waits until the relay handles `count` client connections.
bool activeBecomes(Tunnel& relay, std::int64_t count) {
  for (int i = 0; i < kPeerTimeoutMs / 5; ++i) {
    if (relay.Active() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(RelayTest, RefusesConnectionsBeyondTheLimitAndLogsOncePerBurst) {
  struct Case {
    std::int64_t configured;
    std::int64_t limit;
  };
  // A configured 0 has to behave as the default of 64. The second round therefore really opens 64
  // relayed clients.
  for (const Case& c : {Case{3, 3}, Case{0, 64}}) {
    SCOPED_TRACE(c.limit);
    LogLines log;
    EchoServer server;
    Config cfg = config(server.port(), server.port());
    cfg.MaxConnections = c.configured;
    cfg.Logf = log.sink();
    auto relay = start(cfg);
    ASSERT_TRUE(relay);
    std::vector<UniqueSocket> held;
    for (std::int64_t i = 0; i < c.limit; ++i)
      held.push_back(relayedClient(relay->LoginPort(), "x"));

    // A burst beyond the limit: each connection is closed at once and never reaches the server.
    for (int i = 0; i < 20; ++i) {
      UniqueSocket extra = connectTo(relay->LoginPort());
      ASSERT_TRUE(readsEndOfStream(extra.get())) << "connection " << i << " beyond the limit";
    }
    EXPECT_EQ(relay->Active(), c.limit);
    const std::string refusing =
        "tunnel: kind 1: " + std::to_string(c.limit) + " connections open, refusing new ones";
    // Twenty refusals leave a single line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{refusing});

    // The game listener has a limit of its own.
    UniqueSocket game = relayedClient(relay->GamePort(), "g");

    // A freed place is taken again; the next burst is logged again, once.
    held.pop_back();
    // The awaited count is the limit itself and not one less, because the game client counts as
    // well: with a limit of 3, two login clients and one game client remain. Waiting here makes
    // sure the place is free before the next client asks for it.
    ASSERT_TRUE(activeBecomes(*relay, c.limit));
    held.push_back(relayedClient(relay->LoginPort(), "y"));
    for (int i = 0; i < 5; ++i) {
      UniqueSocket extra = connectTo(relay->LoginPort());
      ASSERT_TRUE(readsEndOfStream(extra.get()));
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, refusing));
    // The server saw the connections within the limit only.
    const std::string last = preamble(kLogin, relay->GamePort(), "first-key") + "y";
    // The server numbers connections in accept order: 0 to limit - 1 are the first clients, limit
    // is the game client, and limit + 1 is the one that sent "y", so 4 for a limit of 3. A refused
    // connection that had reached the server would have shifted this index.
    EXPECT_EQ(server.received(static_cast<std::size_t>(c.limit) + 1, last.size()), last);
  }
}

// Waits until `counter` reaches `count`.
bool counterBecomes(const std::atomic<int>& counter, int count) {
  for (int i = 0; i < kPeerTimeoutMs / 5; ++i) {
    if (counter.load() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Connections that never send a byte cannot lock a game out: at the limit the oldest of them is
// closed to make room, whether it is relayed already or still connecting upstream, and the
// burst is logged once. A connection that has talked (its bytes relayed, or only waiting to be
// read) is never closed for it: with every place taken by those, new connections are refused.
TEST_F(RelayTest, SilentConnectionsMakeRoomAndThoseThatTalkedStay) {
  struct Case {
    const char* name;
    std::int64_t configured;
    std::int64_t limit;
    bool connecting;  // the silent connections' upstream connects never finish on their own
  };
  for (const Case& c :
       {Case{"relayed, limit 3", 3, 3, false}, Case{"connecting, limit 3", 3, 3, true},
        Case{"connecting, default limit", 0, 64, true}}) {
    SCOPED_TRACE(c.name);
    LogLines log;
    EchoServer server;
    std::atomic<int> dials{0}, stalled{0};
    // The talker holds one place, so limit - 1 silent connections stall in their dial: 2 for a
    // limit of 3, 63 for the default of 64.
    const int silentDials = c.connecting ? static_cast<int>(c.limit) - 1 : 0;
    Config cfg = config(server.port(), server.port());
    cfg.MaxConnections = c.configured;
    cfg.Logf = log.sink();
    // The first connection talks; the silent ones after it connect only when told to stop.
    cfg.dial = [&, port = server.port()](std::stop_token stop, const std::string& network,
                                         const std::string&) -> Result<UniqueSocket> {
      const int dial = ++dials;
      // Dial 1 belongs to the talker. With a limit of 3 the stalled ones are dials 2 and 3; from
      // dial 4 on, the connections of the burst reach the echo server. When silentDials is 0 the
      // range is empty and no dial stalls.
      if (dial >= 2 && dial < 2 + silentDials) {
        ++stalled;
        std::mutex mu;
        std::condition_variable_any never;
        std::unique_lock lock(mu);
        // The predicate stays false and nobody notifies, so the wait ends with a stop request or,
        // as a last resort, after 30 s.
        never.wait_for(lock, stop, std::chrono::milliseconds(3 * kPeerTimeoutMs),
                       [] { return false; });
        return fail(errorf("dial: %w", kCanceled));
      }
      // Connects to the echo server by a literal address, whatever address the relay passed in.
      // The port is captured by value.
      return dialTcp(std::move(stop), network, "127.0.0.1:" + std::to_string(port), 10s);
    };
    auto relay = start(cfg);
    ASSERT_TRUE(relay);

    // Opened first on purpose: the talker is the oldest connection, so a relay that chose by age
    // alone would close this one before the silent ones.
    UniqueSocket talker = relayedClient(relay->LoginPort(), "t");
    std::vector<UniqueSocket> silent;
    for (std::int64_t i = 1; i < c.limit; ++i) silent.push_back(connectTo(relay->LoginPort()));
    ASSERT_TRUE(activeBecomes(*relay, c.limit));
    // Active counts a connection before its upstream is ready. This second wait brings the silent
    // ones into the state the case is about: stuck in their dial, or relayed with their preamble
    // at the server. Server index 0 is the talker, so the silent ones start at 1.
    if (c.connecting) {
      ASSERT_TRUE(counterBecomes(stalled, silentDials));
    } else {
      const std::string opened = preamble(kLogin, relay->GamePort(), "first-key");
      for (std::size_t i = 1; i < static_cast<std::size_t>(c.limit); ++i) {
        ASSERT_EQ(server.received(i, opened.size()), opened) << "silent connection " << i;
      }
    }

    // More silent connections: each pushes out the oldest silent one.
    constexpr std::size_t kBurst = 5;
    for (std::size_t i = 0; i < kBurst; ++i) {
      silent.push_back(connectTo(relay->LoginPort()));
      // silent[i] is the oldest silent connection left in round i. With a limit of 3 there are
      // only two to begin with, so from round 2 on the burst pushes out connections that it opened
      // itself.
      ASSERT_TRUE(readsEndOfStream(silent[i].get())) << "silent connection " << i;
    }
    // A game that talks gets through; the one that talked before is still relayed.
    UniqueSocket game = relayedClient(relay->LoginPort(), "hello");
    sendAll(talker.get(), "again");
    EXPECT_EQ(readExactly(talker.get(), 5), "again");
    // Those pushed out have ended, threads included.
    EXPECT_TRUE(activeBecomes(*relay, c.limit));
    const std::string evicting = "tunnel: kind 1: " + std::to_string(c.limit) +
                                 " connections open, closing the oldest silent ones";
    EXPECT_EQ(log.lines(), std::vector<std::string>{evicting});

    // Every connection left says something: the next one is refused and they all stay.
    const std::vector<UniqueSocket> left(std::make_move_iterator(silent.begin() + kBurst + 1),
                                         std::make_move_iterator(silent.end()));
    ASSERT_EQ(left.size(), static_cast<std::size_t>(c.limit) - 2);
    for (const UniqueSocket& fd : left) sendAll(fd.get(), "s");
    // The bytes have to be at the relay's sockets before the next connection arrives. Otherwise
    // that one could still find a silent connection to push out, and would be let in instead of
    // refused.
    for (const UniqueSocket& fd : left) waitDelivered(fd.get());
    UniqueSocket extra = connectTo(relay->LoginPort());
    EXPECT_TRUE(readsEndOfStream(extra.get()));
    const std::string refusing =
        "tunnel: kind 1: " + std::to_string(c.limit) + " connections open, refusing new ones";
    // The step from closing silent connections to refusing new ones is logged as a burst of its
    // own, while the first line is not repeated.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{evicting, refusing}));
    EXPECT_EQ(relay->Active(), c.limit);
    sendAll(game.get(), "still");
    EXPECT_EQ(readExactly(game.get(), 5), "still");
  }
}

// Windows has no per-process limit on handles to lower: this one runs where descriptors are
// limited (the accept loop's pause and single log line are shared code all the same).
#ifndef _WIN32
// The lowest descriptor number the system would hand out next.
int lowestFreeDescriptor() {
  // POSIX has dup return the lowest free number. The descriptor limit is one above the highest
  // number allowed, so using this value as the limit leaves nothing to open: with 0 to 9 taken the
  // probe is 10, and a limit of 10 allows just 0 to 9.
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

TEST_F(RelayTest, AcceptFailuresAreLoggedOnceAndServingResumes) {
  // The upstream side opens only once descriptors are free again.
  std::promise<int> upstreamPort;
  // A shared_future can be copied into the hook and read by more than one dial. Each dial blocks
  // in get() until the port is set, so a connection accepted early waits there instead of failing.
  std::shared_future<int> upstreamReady = upstreamPort.get_future().share();
  Config cfg = config(15000, 15100);
  cfg.dial = [upstreamReady](std::stop_token stop, const std::string& network, const std::string&) {
    const int port = upstreamReady.get();
    return dialTcp(std::move(stop), network, "127.0.0.1:" + std::to_string(port), 10s);
  };
  auto relay = start(cfg);
  ASSERT_TRUE(relay);
  // Created before the limit is lowered, because socket() would fail afterwards. The connect
  // itself needs no new descriptor, and it succeeds without an accept by the relay: the kernel
  // completes the handshake and queues the connection.
  UniqueSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  {
    // No descriptor is free: the relay cannot take a connection (or, when its accept had one
    // set aside, the next one).
    testing::DescriptorLimit none(static_cast<rlim_t>(lowestFreeDescriptor()));
    EXPECT_TRUE(none.ok());
    const sockaddr_in address = testing::loopbackSocketAddress(relay->LoginPort());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    std::this_thread::sleep_for(500ms);  // many accept retries
  }
  EchoServer server;
  upstreamPort.set_value(server.port());
  sendAll(client.get(), "back");
  EXPECT_EQ(readExactly(client.get(), 4), "back");

  // Either accept loop may have met the limit; each logged it once.
  const std::string failed = ": " + std::string(std::strerror(EMFILE));
  for (const int port : {relay->LoginPort(), relay->GamePort()}) {
    const std::string line =
        "tunnel: accept: accept tcp 127.0.0.1:" + std::to_string(port) + failed;
    EXPECT_LE(std::ranges::count(log_.lines(), line), 1) << line;
  }
  // At least one accept loop must have met the limit, or the test has shown nothing. The loop
  // below rules out lines about anything else, such as a failed dial.
  EXPECT_GE(log_.lines().size(), 1u);
  for (const std::string& line : log_.lines()) EXPECT_TRUE(line.ends_with(failed)) << line;
}
#endif  // _WIN32

// ---- Keys --------------------------------------------------------------------------------------

TEST_F(RelayTest, NewKeyReachesLaterConnectionsOnly) {
  EchoServer server;
  auto relay = start(config(server.port(), server.port(), "first-key"));
  ASSERT_TRUE(relay);

  // relayedClient returns only after an echo, so this connection has sent its preamble with the
  // old key before SetKey runs.
  UniqueSocket first = relayedClient(relay->GamePort(), "one");
  ASSERT_TRUE(relay->SetKey("second-key"));
  UniqueSocket second = relayedClient(relay->GamePort(), "two");

  // The first connection keeps forwarding after the change.
  sendAll(first.get(), "again");
  EXPECT_EQ(readExactly(first.get(), 5), "again");

  EXPECT_EQ(server.received(0, 18), preamble(kGame, 0, "first-key") + "oneagain");
  EXPECT_EQ(server.received(1, 23), preamble(kGame, 0, "second-key") + "two");
  EXPECT_EQ(relay->Active(), 2);
}

TEST_F(RelayTest, RejectedKeyLeavesTheCurrentOne) {
  EchoServer server;
  auto relay = start(config(server.port(), server.port(), "kept-key"));
  ASSERT_TRUE(relay);

  auto tooLong = relay->SetKey(std::string(65, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "tunnel: key is 65 bytes, max 64");
  auto unprintable = relay->SetKey("new\x7F");
  ASSERT_FALSE(unprintable);
  EXPECT_EQ(unprintable.error().message(), "tunnel: key is not printable ASCII");

  // Opened after both rejections, so its preamble shows which key the relay holds now.
  UniqueSocket client = relayedClient(relay->GamePort(), "hi");
  // 10 header bytes, 8 of key and 2 of payload make 20.
  EXPECT_EQ(server.received(0, 20), preamble(kGame, 0, "kept-key") + "hi");
}

// ---- Close -------------------------------------------------------------------------------------

TEST_F(RelayTest, CloseEndsEveryConnectionAndRefusesNewOnes) {
  EchoServer server;
  auto relay = start(config(server.port(), server.port()));
  ASSERT_TRUE(relay);
  UniqueSocket login = relayedClient(relay->LoginPort(), "l");
  UniqueSocket game = relayedClient(relay->GamePort(), "g");
  ASSERT_EQ(relay->Active(), 2);
  // Kept for comparison: the port numbers have to stay readable, and unchanged, after Close.
  const int loginPort = relay->LoginPort();
  const int gamePort = relay->GamePort();

  EXPECT_TRUE(relay->Close());
  EXPECT_EQ(relay->Active(), 0);
  EXPECT_TRUE(readsEndOfStream(login.get()));
  EXPECT_TRUE(readsEndOfStream(game.get()));
  EXPECT_TRUE(server.ended(0));
  EXPECT_TRUE(server.ended(1));

  // A second Close has nothing left to end and still has to report success.
  EXPECT_TRUE(relay->Close());
  EXPECT_EQ(relay->LoginPort(), loginPort);
  EXPECT_EQ(relay->GamePort(), gamePort);
  EXPECT_EQ(connectErrno(loginPort), ECONNREFUSED);
  EXPECT_EQ(connectErrno(gamePort), ECONNREFUSED);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RelayTest, ConcurrentClosesBothWaitForTheEnd) {
  auto relay = start(config(15000, 15100));
  ASSERT_TRUE(relay);
  // Either call may get there first. Both have to return true, and the port is probed once both
  // are back.
  std::jthread other([&] { EXPECT_TRUE(relay->Close()); });
  EXPECT_TRUE(relay->Close());
  other.join();
  EXPECT_EQ(connectErrno(relay->LoginPort()), ECONNREFUSED);
}

// ---- CloseAfter --------------------------------------------------------------------------------

TEST_F(RelayTest, CloseAfterClosesAnIdleRelay) {
  for (auto grace : {0ms, 3ms}) {
    SCOPED_TRACE(grace.count());
    auto relay = start(config(15000, 15100));
    ASSERT_TRUE(relay);
    bool waited = false;
    // The callback has to run even with no connection and no grace, and by the time CloseAfter
    // returns the listeners must be gone.
    relay->CloseAfter([&] { waited = true; }, grace);
    EXPECT_TRUE(waited);
    EXPECT_EQ(connectErrno(relay->LoginPort()), ECONNREFUSED);
    EXPECT_EQ(connectErrno(relay->GamePort()), ECONNREFUSED);
  }
}

TEST_F(RelayTest, CloseAfterWaitsForTheLastConnectionToEnd) {
  EchoServer server;
  auto relay = start(config(server.port(), server.port()));
  ASSERT_TRUE(relay);

  // The connection opens during the wait, so the countdown only starts once it has ended.
  UniqueSocket client;
  std::promise<void> opened;
  std::atomic<bool> returned = false;
  // The thread uses relay, client, opened and returned by reference. All four are declared before
  // it, so they still exist when it is joined.
  std::jthread closer([&] {
    relay->CloseAfter(
        [&] {
          client = relayedClient(relay->LoginPort(), "hello");
          opened.set_value();
        },
        2ms);
    returned = true;
  });

  opened.get_future().wait();
  std::this_thread::sleep_for(50ms);  // many times the grace
  EXPECT_FALSE(returned);
  sendAll(client.get(), "still open");
  EXPECT_EQ(readExactly(client.get(), 10), "still open");

  // Closing the client is what lets the countdown start; joining closer before this would block.
  client.reset();
  closer.join();
  EXPECT_EQ(connectErrno(relay->LoginPort()), ECONNREFUSED);
}

TEST_F(RelayTest, CloseAfterReturnsWhenClosedByAnotherCaller) {
  auto relay = start(config(15000, 15100));
  ASSERT_TRUE(relay);
  // With a grace of an hour, the join below returns in reasonable time only if CloseAfter notices
  // the Close. That Close may also come before CloseAfter has begun, and both orders have to end.
  std::jthread watcher([&] { relay->CloseAfter([] {}, 1h); });
  EXPECT_TRUE(relay->Close());
  watcher.join();

  auto closedDuringWait = start(config(15000, 15100));
  ASSERT_TRUE(closedDuringWait);
  // Here Close is called from inside the callback, so CloseAfter must not hold anything at that
  // point that Close waits for.
  closedDuringWait->CloseAfter([&] { EXPECT_TRUE(closedDuringWait->Close()); }, 1h);
  EXPECT_EQ(connectErrno(closedDuringWait->LoginPort()), ECONNREFUSED);
}

// ---- Log words ---------------------------------------------------------------------------------

TEST(ErrKind, NamesTheCauseOfAFailedConnection) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // %w keeps the inner error in the chain, where errKind can find it; %v copies its text only.
  // That is why the last case ends as "network error" although a refused connect is written inside
  // it. A system ETIMEDOUT and the library's own kTimeout both give "timeout".
  const Case cases[] = {
      {"cancelled", errorf("dial tcp h:1: %w", kCanceled), "canceled"},
      {"cancellation wins over a time-out", errorf("%w, %w", kTimeout, kCanceled), "canceled"},
      {"closed connection", errorf("write: %w", kConnClosed), "connection closed"},
      {"unknown host", errorf("dial tcp h:1: %w", lookupError("h", EAI_NONAME)),
       "dns: host not found"},
      {"host without addresses", lookupError("h", EAI_NODATA), "dns: host not found"},
      {"resolver failure", errorf("dial tcp h:1: %w", lookupError("h", EAI_AGAIN)),
       "dns: lookup failed"},
      {"time-out", errorf("dial tcp h:1: %w", kTimeout), "timeout"},
      {"system error", errorf("dial tcp h:1: %w", Error::fromErrno("connect", EHOSTUNREACH)),
       socketErrnoText(EHOSTUNREACH)},
      {"system time-out", Error::fromErrno("connect", ETIMEDOUT), "timeout"},
      {"text only", errorf("dial: %v", Error::fromErrno("connect", ECONNREFUSED)), "network error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errKind(c.err), c.want);
  }
}

TEST(DialTcp, ConnectsOrExplainsWhyNot) {
  Upstream server;
  // The empty braces make a stop token without a source, so nothing can cancel this dial.
  auto connected = dialTcp({}, "tcp", "127.0.0.1:" + std::to_string(server.port()), 10s);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(server.accept());

  ClosedPort nothing;
  const std::string refusedAddress = "127.0.0.1:" + std::to_string(nothing.port());
  auto refused = dialTcp({}, "tcp", refusedAddress, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp " + refusedAddress + ": connect: " + socketErrnoText(ECONNREFUSED));
  // The errno has to be found through the "dial tcp" text wrapped around it.
  EXPECT_EQ(sysErrno(refused.error()), ECONNREFUSED);

  std::stop_source stopped;
  stopped.request_stop();
  // Uses the address that has just refused a connection: getting kCanceled shows that a stop
  // requested beforehand is reported instead of the refusal.
  auto canceled = dialTcp(stopped.get_token(), "tcp", refusedAddress, 10s);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(is(canceled.error(), kCanceled));

  auto noPort = dialTcp({}, "tcp", "127.0.0.1", 10s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "dial tcp 127.0.0.1: missing port in address");
}

TEST(DialTcp, NameLookupIsBoundedByTheTimeoutAndEndsOnStop) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    bool stop;
    const Error& kind;
    std::string message;
  };
  // Each case leaves one way out within the 5 s allowed below: 100 ms run out by themselves, while
  // 30 s do not, so there the stop request has to end the lookup.
  const Case cases[] = {
      {"time-out", 100ms, false, kTimeout,
       "dial tcp login.example:1: lookup login.example: i/o timeout"},
      {"stop", 30s, true, kCanceled,
       "dial tcp login.example:1: lookup login.example: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledResolver resolver;
    std::stop_source stop;
    auto dialing = std::async(std::launch::async, [&] {
      return dialTcp(stop.get_token(), "tcp", "login.example:1", c.timeout, resolver.lookup());
    });
    ASSERT_TRUE(resolver.started());
    if (c.stop) stop.request_stop();
    const bool endedDuringLookup = dialing.wait_for(5s) == std::future_status::ready;
    // Released before the result is fetched, so that a dial which waits for its lookup cannot
    // block get().
    resolver.release();
    EXPECT_TRUE(endedDuringLookup);
    auto dialed = dialing.get();
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(is(dialed.error(), c.kind));
    EXPECT_EQ(dialed.error().message(), c.message);
  }
}

TEST(DialTcp, ResolvesNamesThroughTheLookupAndNumericHostsWithout) {
  Upstream server;
  const std::string port = std::to_string(server.port());
  std::vector<std::string> asked;
  const LookupFunc lookup = [&](const char* host, const char* service, const addrinfo* hints,
                                addrinfo** result) {
    asked.push_back(std::string(host) + " " + service);
    if (std::string_view(host) != "login.example") return EAI_NONAME;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo("127.0.0.1", service, &numeric, result);
  };

  auto named = dialTcp({}, "tcp", "login.example:" + port, 10s, lookup);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(server.accept());
  auto numeric = dialTcp({}, "tcp", "127.0.0.1:" + port, 10s, lookup);
  ASSERT_TRUE(numeric) << numeric.error().message();
  EXPECT_TRUE(server.accept());
  auto unknown = dialTcp({}, "tcp", "nowhere.example:" + port, 10s, lookup);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), kHostNotFound));
  // Three dials but two entries: the numeric host in between did not go through the lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"login.example " + port, "nowhere.example " + port}));
}

TEST(DialTcp, LookupsLeftRunningAreCapped) {
  StalledResolver resolver;
  std::optional<Error> refusal;
  int timedOut = 0;
  // Each time-out leaves one more lookup running, because the resolver does not answer. The loop
  // ends at the first other error, or after 33 time-outs, so a missing cap fails the assertion
  // below instead of looping on.
  while (!refusal && timedOut <= 32) {
    auto dialed = dialTcp({}, "tcp", "login.example:1", 1ms, resolver.lookup());
    ASSERT_FALSE(dialed);
    if (is(dialed.error(), kTimeout)) {
      ++timedOut;  // its lookup goes on
    } else {
      refusal = dialed.error();
    }
  }
  ASSERT_TRUE(refusal);
  EXPECT_GT(timedOut, 0);
  EXPECT_LE(timedOut, 32) << "a lookup a previous test released may still be counted";
  EXPECT_TRUE(is(*refusal, kLookupFailed));
  EXPECT_EQ(refusal->message(),
            "dial tcp login.example:1: lookup login.example: too many lookups in progress");

  // A numeric host needs no lookup.
  Upstream server;
  // The stalled lookups still hold their places here, as the resolver releases them only in its
  // destructor.
  EXPECT_TRUE(dialTcp({}, "tcp", "127.0.0.1:" + std::to_string(server.port()), 10s));
}

TEST(HostPort, JoinsAndSplitsAddresses) {
  EXPECT_EQ(joinHostPort("srv.example", 15000), "srv.example:15000");
  EXPECT_EQ(joinHostPort("2001:db8::1", 7), "[2001:db8::1]:7");
  using Split = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(splitHostPort("srv.example:15000"), (Split{{"srv.example", "15000"}}));
  EXPECT_EQ(splitHostPort("[2001:db8::1]:7"), (Split{{"2001:db8::1", "7"}}));
  // Without brackets it is unclear which colon begins the port, so there is no result. A missing
  // port and an empty one, as in "srv:", are turned down as well.
  EXPECT_EQ(splitHostPort("2001:db8::1"), Split());
  EXPECT_EQ(splitHostPort("srv.example"), Split());
  EXPECT_EQ(splitHostPort("[::1]"), Split());
  EXPECT_EQ(splitHostPort("srv:"), Split());
}

}  // namespace
}  // namespace qor::tunnel
