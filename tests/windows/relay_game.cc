// A stand-in for the game in the player journeys: it does what the real client does first. It
// reads the login server's port from Server.ini in its working folder (the launcher's relay),
// connects there, sends a greeting and reads it back (the operator's login server echoes once it
// has checked the relay's key preamble), then writes "relay-game.txt" in the same folder:
// "echoed" on success, else "failed: <why>". Exits 0 on success, 1 otherwise.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char kGreeting[] = "olá do jogo\n";

// The value of Port_0 in the [LOGIN_SERVER] section, or 0.
int loginPort() {
  std::ifstream ini("Server.ini", std::ios::binary);
  std::string line;
  bool inside = false;
  while (std::getline(ini, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inside = line == "[LOGIN_SERVER]";
    } else if (inside && line.rfind("Port_0=", 0) == 0) {
      return std::atoi(line.c_str() + 7);
    }
  }
  return 0;
}

std::string play() {
  const int port = loginPort();
  if (port <= 0) return "failed: no Port_0 in Server.ini";
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return "failed: WSAStartup";
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return "failed: socket";
  std::string outcome = "echoed";
  const DWORD tenSeconds = 10000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tenSeconds),
               sizeof tenSeconds);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string greeting = kGreeting;
  std::string echoed;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    outcome = "failed: connect to port " + std::to_string(port);
  } else if (::send(socket, greeting.data(), static_cast<int>(greeting.size()), 0) !=
             static_cast<int>(greeting.size())) {
    outcome = "failed: send";
  } else {
    char buffer[256];
    while (echoed.size() < greeting.size()) {
      const int got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      echoed.append(buffer, static_cast<std::size_t>(got));
    }
    if (echoed != greeting) outcome = "failed: the server answered \"" + echoed + "\"";
  }
  ::closesocket(socket);
  ::WSACleanup();
  return outcome;
}

}  // namespace

int main() {
  const std::string outcome = play();
  std::ofstream("relay-game.txt", std::ios::binary) << outcome << "\n";
  return outcome == "echoed" ? 0 : 1;
}
