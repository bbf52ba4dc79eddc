#include "tunnel/dial.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/socket.h"
#include "tunnel/dial_system.h"

namespace qor::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<int> familyOf(std::string_view network) {
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return std::nullopt;
}

// Name lookups under way, abandoned ones included: a resolver that stalls must not pile up
// threads. Trivially destructible, so a lookup thread may still touch it while the process ends.
constexpr int kMaxLookups = 32;
std::atomic<int> lookupsRunning{0};

int pollTimeoutUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Waits until the non-blocking connect on `socket` has finished, the deadline has passed or
// `wake` has been raised by a stop request.
Status awaitConnect(NativeSocket socket, const WakeSignal& wake, Clock::time_point deadline) {
  for (;;) {
    std::array<SocketWait, 2> waits{
        {{.socket = socket, .write = true}, {.socket = wake.handle(), .read = true}}};
    const int ready = waitSockets(waits, pollTimeoutUntil(deadline));
    if (ready < 0) {
      const int code = lastSocketError();
      if (isInterrupted(code)) continue;
      return fail(socketError("poll", code));
    }
    if (waits[1].ready) return fail(kCanceled);
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return fail(kTimeout);
    }
    if (const int err = connectOutcome(socket); err != 0) {
      return fail(socketError("connect", err));
    }
    return {};
  }
}

// One name lookup on a thread of its own. The dialer may stop waiting for it (deadline, stop) and
// leave; the thread then holds the last reference and frees this state, the result included,
// once the resolver returns. It touches nothing but this state, the resolver and the counter
// above: nothing on the dialer's stack and no object that static destruction ends, so it is safe
// for it to outlive the dial and even the return from main().
struct Lookup {
  explicit Lookup(WakeSignal done) : done(std::move(done)) {}

  std::string host;
  std::string service;
  addrinfo hints{};
  LookupFunc resolve;     // the system's resolver when empty
  const WakeSignal done;  // raised once finished

  std::mutex mu;
  int code = kLookupUnfinished;
  Targets found;

  void run() {
    Targets list;
    int result = 0;
    if (resolve) {
      addrinfo* entries = nullptr;
      result = resolve(host.c_str(), service.c_str(), &hints, &entries);
      if (result == 0 && entries != nullptr) {
        appendTargets(entries, list);
        ::freeaddrinfo(entries);
      }
    } else {
      result = systemLookup(host, service, hints, list);
    }
    {
      std::lock_guard lock(mu);
      code = result;
      found = std::move(list);
    }
    done.raise();
  }
};

// Waits for `lookup` until it has finished, the deadline has passed or `wake` has been raised.
Result<Targets> awaitLookup(Lookup& lookup, const WakeSignal& wake, Clock::time_point deadline) {
  for (;;) {
    std::array<SocketWait, 2> waits{
        {{.socket = lookup.done.handle(), .read = true}, {.socket = wake.handle(), .read = true}}};
    const int ready = waitSockets(waits, pollTimeoutUntil(deadline));
    if (ready < 0) {
      const int code = lastSocketError();
      if (isInterrupted(code)) continue;
      return fail(socketError("poll", code));
    }
    if (waits[1].ready) return fail(errorf("lookup %s: %w", lookup.host, kCanceled));
    if (waits[0].ready) break;
    if (Clock::now() >= deadline) return fail(errorf("lookup %s: %w", lookup.host, kTimeout));
  }
  std::lock_guard lock(lookup.mu);
  if (lookup.code != 0) return fail(lookupError(lookup.host, lookup.code));
  return std::move(lookup.found);
}

// The addresses of `host`: at once for a numeric one, else through `resolve` on its own thread.
Result<Targets> resolveHost(const std::string& host, const std::string& service, int family,
                            LookupFunc resolve, const WakeSignal& wake,
                            Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;

  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;  // never asks a resolver
  Targets numericTargets;
  const int numeric = systemLookup(host, service, numericHints, numericTargets);
  if (numeric == 0) return numericTargets;
  if (numeric != EAI_NONAME) return fail(lookupError(host, numeric));

  auto done = WakeSignal::make();
  if (!done) return fail(done.error());
  auto lookup = std::make_shared<Lookup>(std::move(*done));
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->resolve = std::move(resolve);

  if (lookupsRunning.fetch_add(1) >= kMaxLookups) {
    lookupsRunning.fetch_sub(1);
    return fail(Error(format("lookup %s: too many lookups in progress", host), {kLookupFailed}));
  }
  try {
    std::thread([lookup] {
      lookup->run();
      lookupsRunning.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    lookupsRunning.fetch_sub(1);
    return fail(
        Error(format("lookup %s: cannot start a thread: %s", host, e.what()), {kLookupFailed}));
  }
  return awaitLookup(*lookup, wake, deadline);
}

Result<UniqueSocket> connectOne(const Target& target, const WakeSignal& wake,
                                Clock::time_point deadline) {
  auto socket = openSocket(target.family, target.socktype, target.protocol, true);
  if (!socket) return fail(socket.error());
  if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&target.address), target.length) !=
      0) {
    const int code = lastSocketError();
    if (!isConnectPending(code)) return fail(socketError("connect", code));
    if (auto done = awaitConnect(socket->get(), wake, deadline); !done) return fail(done.error());
  }
  if (const int code = setNonBlocking(socket->get(), false); code != 0) {
    return fail(socketError("fcntl", code));
  }
  return socket;
}

}  // namespace

const Error kLookupFailed("name resolution failed");
const Error kHostNotFound("no such host");

std::string joinHostPort(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return format("[%s]:%d", host, port);
  return format("%s:%d", host, port);
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.size() < 2 || rest.front() != ':') return std::nullopt;
  return std::pair{std::string(host), std::string(rest.substr(1))};
}

Error lookupError(std::string_view host, int gaiCode) {
  std::string message = format("lookup %s: %s", host, lookupText(gaiCode));
  if (gaiCode == EAI_NONAME || gaiCode == EAI_NODATA) {
    return Error(std::move(message), {kHostNotFound, kLookupFailed});
  }
  return Error(std::move(message), {kLookupFailed});
}

Result<UniqueSocket> dialTcp(std::stop_token stop, std::string_view network,
                             std::string_view address, std::chrono::nanoseconds timeout,
                             LookupFunc lookup) {
  const auto deadline = Clock::now() + timeout;
  const auto failWith = [&](const Error& cause) {
    return fail(errorf("dial %s %s: %w", network, address, cause));
  };

  const auto family = familyOf(network);
  if (!family) return failWith(Error(format("unknown network %q", network)));
  const auto hostPort = splitHostPort(address);
  if (!hostPort) return failWith(Error("missing port in address"));
  if (stop.stop_requested()) return failWith(kCanceled);

  // The stop callback raises this signal, which every wait below watches.
  const auto wake = WakeSignal::make();
  if (!wake) return failWith(wake.error());
  const std::stop_callback onStop(stop, [&signal = *wake] { signal.raise(); });

  auto targets =
      resolveHost(hostPort->first, hostPort->second, *family, std::move(lookup), *wake, deadline);
  if (!targets) return failWith(targets.error());

  std::optional<Error> last;
  for (const Target& target : *targets) {
    auto connected = connectOne(target, *wake, deadline);
    if (connected) return connected;
    last = connected.error();
    if (is(*last, kCanceled) || is(*last, kTimeout)) break;
  }
  return failWith(last.value_or(Error("no address found")));
}

}  // namespace qor::tunnel
