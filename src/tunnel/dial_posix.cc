/*
 * Resolves names with getaddrinfo() and copies the answers into Target values, so the resolver's
 * list can be freed before systemLookup returns.
 */
#include <cstring>

#include "tunnel/dial_system.h"

namespace qor::tunnel {

const int kLookupUnfinished = EAI_SYSTEM;

void appendTargets(const addrinfo* list, Targets& out) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    Target target{
        .family = entry->ai_family, .socktype = entry->ai_socktype, .protocol = entry->ai_protocol};
    // The copy below goes into a fixed sockaddr_storage, so a larger entry, or one without an
    // address, is left out.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof target.address) continue;
    std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
    target.length = entry->ai_addrlen;
    out.push_back(target);
  }
}

int systemLookup(const std::string& host, const std::string& service, const addrinfo& hints,
                 Targets& out) {
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // A failed call leaves no list to free.
  if (code != 0) return code;
  appendTargets(found, out);
  ::freeaddrinfo(found);
  return 0;
}

std::string lookupText(int code) { return ::gai_strerror(code); }

}  // namespace qor::tunnel
