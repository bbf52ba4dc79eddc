// The system's side of dialing, one file per system (dial_posix.cc, dial_win32.cc): the address
// structures' headers, the resolver and the texts of its codes.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <string>
#include <vector>

namespace qor::tunnel {

// One address to connect to, copied out of the resolver's list.
struct Target {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};
using Targets = std::vector<Target>;

// Appends the addresses of `list` to `out`.
void appendTargets(const addrinfo* list, Targets& out);

// Resolves `host` with the system's resolver (getaddrinfo, or GetAddrInfoW for the UTF-8 name on
// Windows) into `out`: getaddrinfo()'s return code.
int systemLookup(const std::string& host, const std::string& service, const addrinfo& hints,
                 Targets& out);

// The resolver's text for its return code `code`.
std::string lookupText(int code);

// The code a lookup holds until its resolver has returned.
extern const int kLookupUnfinished;

}  // namespace qor::tunnel
