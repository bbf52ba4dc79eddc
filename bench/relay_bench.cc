// qor-relay-bench: what the local relay costs a game connection.
//
// Through one TCP connection per path it measures bulk throughput (the client sends a block of
// bytes, the server acknowledges it all with one byte) and round-trip latency (one-byte
// ping-pongs), for three paths to the same server on 127.0.0.1:
//   direct  the client talks to the server itself;
//   relay   the client talks to our relay, started in this process (the server skips the
//           preamble first);
//   socat   the client talks to a socat process forwarding to the server.
// Every path is measured in each round, rounds interleaved, and the median round is reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tunnel/preamble.h"
#include "tunnel/tunnel.h"

// Runs the benchmark in rounds, giving each measurement a fresh server on its own thread and, for
// the forwarded paths, a fresh relay or socat in front of it. One client routine drives whichever
// port it is given: it times the bulk block up to the server's one-byte answer, then times pings
// on the same connection. Each round's figures are kept per path, reduced to medians and printed
// as a table with ratios and goals. The server serves one connection at a time, so a client must
// disconnect before its server can be torn down.
extern char** environ;

namespace qor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Size of the client's send block and of the server's buffer. The server also reads the preamble's
// key into that buffer, so it must stay at least 65535 bytes, the largest length two bytes can
// express.
constexpr std::size_t kChunk = 256 * 1024;
// Pings sent before the recorded ones and left out of the percentiles, so that the switch from
// bulk transfer to ping-pong does not colour the latency figures.
constexpr int kWarmupPings = 200;

struct Options {
  std::uint64_t bytes = 1ull << 30;
  int pings = 10'000;
  int rounds = 3;
  bool socat = true;
};

struct Figures {
  double mibPerSecond = 0;
  double cpuSecondsPerGiB = 0;  // every process on the path, user and system time
  double p50Micros = 0;
  double p99Micros = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qor-relay-bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Port 0 lets the kernel choose a free port at bind; callers then learn the number through
// getsockname.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void readExactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) die("read");
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
// closed connection into an error return instead of a SIGPIPE that would kill the process.
void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) die("write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Without no-delay, Nagle's algorithm may hold a small segment back until earlier data is
// acknowledged, and the one-byte pings would measure that wait instead of the path.
void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The far end of every path: one connection at a time. It reads an 8-byte length, swallows that
// many bytes, answers with one byte, then echoes until the client leaves.
class Server {
 public:
  explicit Server(bool skipPreamble) : skipPreamble_(skipPreamble) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("server listen");
    }
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the thread reaches accept.
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { run(); });
  }
  // Shutting the listening socket down wakes the accept in run, which then returns and lets the
  // thread be joined. A client that is still connected would keep the thread in serve, and the
  // join would wait for it.
  ~Server() { ::shutdown(fd_.get(), SHUT_RDWR); }

  int port() const { return port_; }

 private:
  void run() {
    for (;;) {
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      setNoDelay(conn.get());
      serve(conn.get());
    }
  }

  void serve(int fd) {
    auto buffer = std::make_unique<char[]>(kChunk);
    if (skipPreamble_) {
      char header[tunnel::kPreambleHeaderLength];
      readExactly(fd, header, sizeof header);
      // The key's length is a little-endian 16-bit number in header bytes 8 and 9: bytes 0x20 and
      // 0x00 give 32. The casts to unsigned char keep a byte of 0x80 or more from being
      // sign-extended.
      const std::size_t keyLength =
          static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
      readExactly(fd, buffer.get(), keyLength);
    }
    std::uint64_t left = 0;
    readExactly(fd, reinterpret_cast<char*>(&left), sizeof left);
    while (left > 0) {
      // Never reads past the announced length, so bytes that follow the block are left for the
      // echo loop.
      const ssize_t n = ::recv(fd, buffer.get(), std::min<std::uint64_t>(kChunk, left), 0);
      if (n <= 0) return;
      left -= static_cast<std::uint64_t>(n);
    }
    sendAll(fd, "!", 1);
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.get(), kChunk, 0);
      if (n <= 0) return;
      sendAll(fd, buffer.get(), static_cast<std::size_t>(n));
    }
  }

  bool skipPreamble_;
  UniqueFd fd_;
  int port_ = 0;
  // Declared last so that it is destroyed, and thereby joined, first, while the socket and the
  // flag the thread uses still exist.
  std::jthread thread_;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU time used so far by this process: client, server and (in-process) relay threads.
double ownCpuSeconds() {
  // RUSAGE_SELF adds up all threads of this process but not a running child, which is why the
  // socat path has to supply its own reading.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time used so far by another process, from /proc/<pid>/stat.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // The kernel reports these times in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes the nearest rank of the sorted values, without interpolation. For 10000 values and p =
// 0.99 the index is 9899.01 + 0.5, cut to 9899; for four values and p = 0.5 it is 2, the upper of
// the middle two. It needs at least one value.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// `otherCpu` reports the CPU time of any other process on the path.
Figures measure(
    int port, const Options& options,
    const std::function<double()>& otherCpu = [] { return 0.0; }) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }
  setNoDelay(fd.get());

  Figures figures;
  auto chunk = std::make_unique<char[]>(kChunk);
  std::memset(chunk.get(), 'x', kChunk);
  const double cpuStart = ownCpuSeconds() + otherCpu();
  const auto bulkStart = Clock::now();
  // The length travels in the host's own byte order, since the server that reads it back runs in
  // this same process.
  sendAll(fd.get(), reinterpret_cast<const char*>(&options.bytes), sizeof options.bytes);
  for (std::uint64_t left = options.bytes; left > 0;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
    sendAll(fd.get(), chunk.get(), size);
    left -= size;
  }
  char ack = 0;
  // The clock stops only once the server has confirmed the whole block. Stopping after the last
  // send would leave out bytes still waiting in socket buffers along the path.
  readExactly(fd.get(), &ack, 1);
  const std::chrono::duration<double> bulk = Clock::now() - bulkStart;
  const double gib = static_cast<double>(options.bytes) / (1024.0 * 1024.0 * 1024.0);
  // With 512 MiB sent in 0.25 s, gib is 0.5 and the result is 0.5 * 1024 / 0.25 = 2048 MiB/s.
  figures.mibPerSecond = gib * 1024.0 / bulk.count();
  // Read before the pings start, so their CPU time is not charged to the bulk transfer.
  figures.cpuSecondsPerGiB = (ownCpuSeconds() + otherCpu() - cpuStart) / gib;

  std::vector<double> rtts;
  rtts.reserve(static_cast<std::size_t>(options.pings));
  for (int i = 0; i < kWarmupPings + options.pings; ++i) {
    const auto start = Clock::now();
    sendAll(fd.get(), "p", 1);
    readExactly(fd.get(), &ack, 1);
    const std::chrono::duration<double, std::micro> rtt = Clock::now() - start;
    if (i >= kWarmupPings) rtts.push_back(rtt.count());
  }
  figures.p50Micros = percentile(rtts, 0.50);
  figures.p99Micros = percentile(rtts, 0.99);
  return figures;
}

// A port that was free a moment ago, for socat to listen on.
int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("free port");
  }
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, asked of the kernel so that no probe connection
// uses up socat's single connection.
bool listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The local address looks like 0100007F:1F90, eight hex digits, a colon and the port in hex.
    // Dropping nine characters leaves 1F90, which is 8080. State 0A means listening; the address
    // part is not compared.
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && std::stoi(local.substr(9), nullptr, 16) == port) return true;
  }
  return false;
}

// socat forwarding one connection from a local port to `upstreamPort`, with no-delay on both
// sides as the relay has.
class Socat {
 public:
  explicit Socat(int upstreamPort) : port_(freePort()) {
    const std::string listen =
        "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,nodelay";
    const std::string connect = "TCP:127.0.0.1:" + std::to_string(upstreamPort) + ",nodelay";
    std::vector<char*> argv{const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                            const_cast<char*>(connect.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
      die("start socat");
    }
    // Polls every 10 ms for up to roughly five seconds, because the spawn returns before socat has
    // opened its port and an early connect would be refused.
    for (int i = 0; i < 500 && !listening(port_); ++i) std::this_thread::sleep_for(10ms);
    if (!listening(port_)) die("socat did not listen");
  }
  ~Socat() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  double cpuSeconds() const { return processCpuSeconds(pid_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

Figures measureDirect(const Options& options) {
  Server server(false);
  return measure(server.port(), options);
}

// Login and game port both point at the one server, but only the login port is measured. The relay
// is closed after the client has disconnected and before the server goes, whose destructor waits
// for its connection to end.
Figures measureRelay(const Options& options) {
  Server server(true);
  tunnel::Config config;
  config.Host = "127.0.0.1";
  config.LoginPort = server.port();
  config.GamePort = server.port();
  config.Key = "bench-session-key-0123456789abcd";
  config.Logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto relay = tunnel::Tunnel::Start(config);
  if (!relay) {
    std::fprintf(stderr, "qor-relay-bench: %s\n", relay.error().message().c_str());
    std::exit(1);
  }
  Figures figures = measure((*relay)->LoginPort(), options);
  (void)(*relay)->Close();
  return figures;
}

// The server is declared first so that socat is destroyed before it: once socat has exited, its
// upstream connection is closed and the server's thread can finish. Socat also has to be alive for
// each CPU reading, as these come from its /proc entry.
Figures measureSocat(const Options& options) {
  Server server(false);
  Socat socat(server.port());
  return measure(socat.port(), options, [&] { return socat.cpuSeconds(); });
}

// Takes the median of each figure on its own, so one column may combine values from different
// rounds.
Figures median(std::vector<Figures> rounds) {
  const auto middle = [&](auto field) {
    std::vector<double> values;
    for (const Figures& f : rounds) values.push_back(f.*field);
    return percentile(values, 0.5);
  };
  Figures figures;
  figures.mibPerSecond = middle(&Figures::mibPerSecond);
  figures.cpuSecondsPerGiB = middle(&Figures::cpuSecondsPerGiB);
  figures.p50Micros = middle(&Figures::p50Micros);
  figures.p99Micros = middle(&Figures::p99Micros);
  return figures;
}

void printTable(const std::map<std::string, Figures>& results, const Options& options) {
  const Figures& direct = results.at("direct");
  const Figures& relay = results.at("relay");
  // Null when socat was not measured; its cells and ratios then print as dashes and its goal is
  // left out.
  const Figures* socat = options.socat ? &results.at("socat") : nullptr;

  std::printf(
      "one connection per path; %.2f GiB bulk, %d one-byte ping-pongs; median of %d rounds\n\n",
      static_cast<double>(options.bytes) / (1ull << 30), options.pings, options.rounds);
  std::printf("%-18s %10s %10s %10s %14s %14s %13s\n", "", "direct", "relay", "socat",
              "relay/direct", "socat/direct", "relay/socat");
  // The format must take exactly one double and be ten characters wide to line up with the header.
  // Ratios divide the raw figures: 1800 against 2000 MiB/s prints 0.90. Above 1 is better for
  // throughput, worse for CPU time and latency.
  const auto row = [&](const char* name, double Figures::*field, const char* format) {
    std::printf("%-18s ", name);
    std::printf(format, direct.*field);
    std::printf(" ");
    std::printf(format, relay.*field);
    std::printf(" ");
    if (socat) {
      std::printf(format, socat->*field);
    } else {
      std::printf("%10s", "-");
    }
    std::printf(" %14.2f", relay.*field / direct.*field);
    if (socat) {
      std::printf(" %14.2f %13.2f\n", socat->*field / direct.*field, relay.*field / socat->*field);
    } else {
      std::printf(" %14s %13s\n", "-", "-");
    }
  };
  row("throughput MiB/s", &Figures::mibPerSecond, "%10.0f");
  row("CPU s per GiB", &Figures::cpuSecondsPerGiB, "%10.2f");
  row("latency p50 us", &Figures::p50Micros, "%10.1f");
  row("latency p99 us", &Figures::p99Micros, "%10.1f");

  std::printf("\ngoal: relay throughput >= 0.80 x direct: %s (%.2f)\n",
              relay.mibPerSecond >= 0.8 * direct.mibPerSecond ? "met" : "MISSED",
              relay.mibPerSecond / direct.mibPerSecond);
  if (socat) {
    std::printf("goal: relay p50 <= socat p50: %s (%.1f us vs %.1f us)\n",
                relay.p50Micros <= socat->p50Micros ? "met" : "MISSED", relay.p50Micros,
                socat->p50Micros);
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: qor-relay-bench [--bytes N] [--pings N] [--rounds N] [--no-socat]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the argument after the option by advancing the loop's own index. The whole text
    // must be a positive decimal number, so "10k", "0" and a missing value all end in the usage
    // message.
    const auto value = [&]() -> long long {
      if (i + 1 >= argc) usage();
      char* end = nullptr;
      const long long parsed = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || parsed <= 0) usage();
      return parsed;
    };
    if (arg == "--bytes") {
      options.bytes = static_cast<std::uint64_t>(value());
    } else if (arg == "--pings") {
      options.pings = static_cast<int>(value());
    } else if (arg == "--rounds") {
      options.rounds = static_cast<int>(value());
    } else if (arg == "--no-socat") {
      options.socat = false;
    } else {
      usage();
    }
  }
  return options;
}

}  // namespace
}  // namespace qor::bench

int main(int argc, char** argv) {
  using namespace qor::bench;
  const Options options = parse(argc, argv);
  std::map<std::string, std::vector<Figures>> rounds;
  for (int round = 0; round < options.rounds; ++round) {
    rounds["direct"].push_back(measureDirect(options));
    rounds["relay"].push_back(measureRelay(options));
    if (options.socat) rounds["socat"].push_back(measureSocat(options));
    // Progress goes to stderr, which leaves only the table on stdout.
    std::fprintf(stderr, "round %d of %d done\n", round + 1, options.rounds);
  }
  std::map<std::string, Figures> results;
  for (auto& [path, figures] : rounds) results[path] = median(figures);
  printTable(results, options);
  return 0;
}
