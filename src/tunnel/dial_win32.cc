/*
 * Resolves UTF-8 names with GetAddrInfoW and copies the answers into Target values before the
 * system's list is freed. systemLookup starts the sockets, widens both strings and converts the
 * hints before it asks the resolver. It reports each failure as a resolver code, which lookupText
 * turns into the system's message.
 */
#include <cstring>

#include "base/socket.h"
#include "base/win32.h"
#include "tunnel/dial_system.h"

namespace qor::tunnel {

const int kLookupUnfinished = EAI_FAIL;

void appendTargets(const addrinfo* list, Targets& out) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    Target target{
        .family = entry->ai_family, .socktype = entry->ai_socktype, .protocol = entry->ai_protocol};
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof target.address) continue;
    std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
    target.length = static_cast<socklen_t>(entry->ai_addrlen);
    out.push_back(target);
  }
}

int systemLookup(const std::string& host, const std::string& service, const addrinfo& hints,
                 Targets& out) {
  // Winsock calls fail until the library is started, so this comes before the resolver.
  if (!startSockets()) return EAI_FAIL;
  // A name that is not UTF-8 names no host.
  const auto wideHost = win32::widen(host);
  const auto wideService = win32::widen(service);
  if (!wideHost || !wideService) return EAI_NONAME;
  // The remaining fields stay zero, as the resolver requires of hints.
  ADDRINFOW wideHints{};
  wideHints.ai_flags = hints.ai_flags;
  wideHints.ai_family = hints.ai_family;
  wideHints.ai_socktype = hints.ai_socktype;
  wideHints.ai_protocol = hints.ai_protocol;
  ADDRINFOW* found = nullptr;
  const int code = ::GetAddrInfoW(wideHost->c_str(), wideService->c_str(), &wideHints, &found);
  if (code != 0) return code;
  // ADDRINFOW is a separate type from addrinfo, so appendTargets cannot walk this list; the same
  // skip rule applies.
  for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
    Target target{
        .family = entry->ai_family, .socktype = entry->ai_socktype, .protocol = entry->ai_protocol};
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof target.address) continue;
    std::memcpy(&target.address, entry->ai_addr, entry->ai_addrlen);
    // The size check above keeps this narrowing from size_t lossless.
    target.length = static_cast<socklen_t>(entry->ai_addrlen);
    out.push_back(target);
  }
  ::FreeAddrInfoW(found);
  return 0;
}

// The resolver's codes are Winsock codes; the system has their texts.
std::string lookupText(int code) {
  return win32::errorOf("", static_cast<std::uint32_t>(code)).message();
}

}  // namespace qor::tunnel
