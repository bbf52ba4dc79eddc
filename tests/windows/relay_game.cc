// A stand-in for the game in the player journeys: it does what the real client does first. It
// reads the login server's port from Server.ini in its working folder (the launcher's relay),
// connects there, learns the game server's address from the login server's greeting, and sends
// a greeting to each and reads it back (the operator's servers echo once they have checked the
// relay's key preamble), then writes "relay-game.txt" in the same folder:
// "echoed" on success, else "failed: <why>". Exits 0 on success, 1 otherwise.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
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

// A connection to 127.0.0.1:`port` that gives up on a silent peer after ten seconds.
class Connection {
 public:
  explicit Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    if (socket_ == INVALID_SOCKET) return;
    const DWORD tenSeconds = 10000;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tenSeconds),
                 sizeof tenSeconds);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    return ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }

  // Up to and with the next newline (at most 4 KiB); what came before a silence or the end.
  std::string line() {
    std::string text;
    char byte;
    while (text.size() < 4096 && ::recv(socket_, &byte, 1, 0) == 1) {
      text += byte;
      if (byte == '\n') break;
    }
    return text;
  }

 private:
  SOCKET socket_;
  bool connected_ = false;
};

// Sends the greeting and reads it back.
std::string echoes(Connection& connection, const char* server) {
  if (!connection.send(kGreeting)) return std::string("failed: send to the ") + server;
  const std::string answer = connection.line();
  if (answer != kGreeting) {
    return std::string("failed: the ") + server + " server answered \"" + answer + "\"";
  }
  return "echoed";
}

std::string play() {
  const int port = loginPort();
  if (port <= 0) return "failed: no Port_0 in Server.ini";
  // The login server first says where the game server is ("GAME <host> <port>"), then echoes.
  Connection login(port);
  if (!login.connected()) return "failed: connect to the login port " + std::to_string(port);
  const std::string where = login.line();
  char host[64] = {};
  int gamePort = 0;
  if (std::sscanf(where.c_str(), "GAME %63s %d", host, &gamePort) != 2 || gamePort <= 0) {
    return "failed: the login server said \"" + where + "\"";
  }
  if (auto outcome = echoes(login, "login"); outcome != "echoed") return outcome;
  Connection game(gamePort);
  if (!game.connected()) return "failed: connect to the game port " + std::to_string(gamePort);
  return echoes(game, "game");
}

}  // namespace

int main() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  const std::string outcome = play();
  ::WSACleanup();
  std::ofstream("relay-game.txt", std::ios::binary) << outcome << "\n";
  return outcome == "echoed" ? 0 : 1;
}
