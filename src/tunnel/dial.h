// Opening upstream TCP connections: a connect that honours a stop token and a time-out, and the
// address and name-resolution helpers around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/socket.h"

struct addrinfo;

namespace qor::tunnel {

// Name resolution failed; every resolution error is one.
extern const Error kLookupFailed;
// Name resolution said the host does not exist; such errors are kLookupFailed too.
extern const Error kHostNotFound;

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address).
[[nodiscard]] std::string joinHostPort(std::string_view host, std::int64_t port);

// The inverse of joinHostPort; nullopt when `address` has no port or stray brackets.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> splitHostPort(
    std::string_view address);

// Resolves a host name: getaddrinfo()'s arguments, return code and result (freed by the caller
// with freeaddrinfo()). The seam through which tests stand in a resolver that stalls.
using LookupFunc = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                     addrinfo** result)>;

// The error for a failed getaddrinfo() call: "lookup <host>: <reason>", recognisable as
// kLookupFailed and, for a name that does not exist, as kHostNotFound.
[[nodiscard]] Error lookupError(std::string_view host, int gaiCode);

// Connects to `address` ("host:port") over `network` ("tcp", "tcp4" or "tcp6"): resolves the host,
// then tries each address in turn until one accepts. The whole attempt, name resolution
// included, is bounded by `timeout` (failing with an error that wraps kTimeout) and ends at once
// when `stop` is requested (failing with an error that wraps kCanceled). The returned socket is
// in blocking mode.
// A numeric host is used as it is. A name is resolved by `lookup` (the system's resolver when
// absent: getaddrinfo(), or GetAddrInfoW() on Windows) on a thread of its own, which is left to
// finish alone when the dial stops waiting for it; at most 32 such lookups run at once, beyond
// which a dial fails with kLookupFailed.
[[nodiscard]] Result<UniqueSocket> dialTcp(std::stop_token stop, std::string_view network,
                                           std::string_view address,
                                           std::chrono::nanoseconds timeout,
                                           LookupFunc lookup = {});

}  // namespace qor::tunnel
