// TCP on 127.0.0.1 for tests that run on both systems: connecting, listening, waiting and
// reading through base/socket.h, the resolver's declarations, and the few facts a test asks the
// system about its sockets.
// Failures are reported as errno values on both systems (Winsock's codes mapped).
#pragma once

#ifdef _WIN32
// Winsock 2 (which includes windows.h) comes before what builds on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace qor::testing {

// The errno value of the same meaning as a socket call's code.
inline int errnoOfSocketCode(int code) {
  return code == 0 ? 0 : sysErrno(socketError("", code)).value_or(code);
}

// errnoOfSocketCode of the last failed socket call.
inline int lastSocketErrno() { return errnoOfSocketCode(lastSocketError()); }

inline sockaddr_in loopbackSocketAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A connection to 127.0.0.1:port; an empty one when it fails, with the errno in `*error` when
// given.
inline UniqueSocket connectLoopbackSocket(int port, int* error = nullptr) {
  auto socket = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const sockaddr_in address = loopbackSocketAddress(port);
  if (!socket ||
      ::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (error) *error = socket ? lastSocketErrno() : sysErrno(socket.error()).value_or(EINVAL);
    return UniqueSocket();
  }
  if (error) *error = 0;
  return std::move(*socket);
}

// A socket listening on 127.0.0.1 with a port chosen by the system, written to `*port`; an empty
// one when that fails.
inline UniqueSocket listenLoopback(int backlog, int* port) {
  auto socket = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!socket) return UniqueSocket();
  sockaddr_in address = loopbackSocketAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket->get(), backlog) != 0 ||
      ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueSocket();
  }
  *port = ntohs(address.sin_port);
  return std::move(*socket);
}

// A port on 127.0.0.1 that nobody listens on while `holder` lives: bound, never listening, so
// connections to it are refused and nobody else takes it.
inline int boundQuietPort(UniqueSocket& holder) {
  auto socket = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!socket) throw std::runtime_error("no socket for a quiet port");
  sockaddr_in address = loopbackSocketAddress(0);
  socklen_t length = sizeof address;
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no quiet loopback port");
  }
  holder = std::move(*socket);
  return ntohs(address.sin_port);
}

// Whether `socket` has something to read (or has ended) within `timeoutMs`.
inline bool waitReadable(NativeSocket socket, int timeoutMs) {
  SocketWait wait{.socket = socket, .read = true};
  return waitSockets({&wait, 1}, timeoutMs) == 1;
}

// Closes `socket` so that its peer sees a reset rather than the end of the stream.
// Waits until what was sent on `socket` has reached the peer's receive queue (the peer's system
// has acknowledged it), at most five seconds: on a busy machine loopback delivery lags the send,
// and a test about what the peer sees waiting must not race it. Windows tells no such count: a
// short pause stands in.
inline void waitDelivered(NativeSocket socket) {
  using namespace std::chrono_literals;
#ifdef _WIN32
  (void)socket;
  std::this_thread::sleep_for(250ms);
#else
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int unacknowledged = 0;
  while (::ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
#endif
}

inline void closeWithReset(UniqueSocket& socket) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
  socket.reset();
}

// Two connected stream sockets: a Unix socket pair where there is one, else a loopback TCP
// connection.
struct ConnectedPair {
  UniqueSocket local;
  UniqueSocket remote;
};

inline ConnectedPair connectedPair() {
#ifdef _WIN32
  int port = 0;
  UniqueSocket listener = listenLoopback(1, &port);
  ConnectedPair pair;
  if (!listener) return pair;
  pair.local = connectLoopbackSocket(port);
  int error = 0;
  if (pair.local) pair.remote = acceptSocket(listener.get(), &error);
  return pair;
#else
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueSocket(fds[0]), UniqueSocket(fds[1])};
#endif
}

// Makes `pair.remote` gone for `pair.local`, and returns the errno with which sending on `local`
// then fails: EPIPE after a Unix socket's peer has closed, ECONNRESET after a TCP peer's reset.
inline int dropFarSide(ConnectedPair& pair) {
#ifdef _WIN32
  closeWithReset(pair.remote);
  // The reset travels to `local` on its own; once it is there, `local` reads as ended.
  (void)waitReadable(pair.local.get(), 10'000);
  return ECONNRESET;
#else
  pair.remote.reset();
  return EPIPE;
#endif
}

// What the system reports about one of this machine's IPv4 TCP sockets.
enum class TcpState { kListening, kConnecting, kOther };
struct TcpSocketInfo {
  bool loopbackLocal = false;  // bound to 127.0.0.1
  int localPort = 0;
  int remotePort = 0;
  TcpState state = TcpState::kOther;
};

inline std::vector<TcpSocketInfo> ipv4TcpSockets() {
  std::vector<TcpSocketInfo> sockets;
#ifdef _WIN32
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + sizeof(MIB_TCPTABLE));
    size = static_cast<ULONG>(buffer.size());
    result = ::GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, FALSE);
  }
  if (result != NO_ERROR) return sockets;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    sockets.push_back({.loopbackLocal = ntohl(row.dwLocalAddr) == INADDR_LOOPBACK,
                       .localPort = ntohs(static_cast<std::uint16_t>(row.dwLocalPort)),
                       .remotePort = ntohs(static_cast<std::uint16_t>(row.dwRemotePort)),
                       .state = row.dwState == MIB_TCP_STATE_LISTEN     ? TcpState::kListening
                                : row.dwState == MIB_TCP_STATE_SYN_SENT ? TcpState::kConnecting
                                                                        : TcpState::kOther});
  }
#else
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const int code = std::stoi(state, nullptr, 16);
    // The kernel writes the address in hex as it lies in memory: 0100007F is 127.0.0.1.
    sockets.push_back({.loopbackLocal = local.substr(0, 8) == "0100007F",
                       .localPort = std::stoi(local.substr(9), nullptr, 16),
                       .remotePort = std::stoi(remote.substr(9), nullptr, 16),
                       .state = code == 0x0A   ? TcpState::kListening
                                : code == 0x02 ? TcpState::kConnecting
                                               : TcpState::kOther});
  }
#endif
  return sockets;
}

// How many descriptors (handles on Windows) this process holds open.
inline std::size_t openHandles() {
#ifdef _WIN32
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
#else
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
#endif
}

}  // namespace qor::testing
