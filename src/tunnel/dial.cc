#include "tunnel/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"

namespace qor::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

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

// Waits until the non-blocking connect on `fd` has finished, the deadline has passed or `wake`
// has been signalled by a stop request.
Status awaitConnect(int fd, int wake, Clock::time_point deadline) {
  for (;;) {
    std::array<pollfd, 2> fds{{{.fd = fd, .events = POLLOUT, .revents = 0},
                               {.fd = wake, .events = POLLIN, .revents = 0}}};
    const int ready = ::poll(fds.data(), fds.size(), pollTimeoutUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    if (fds[1].revents != 0) return fail(kCanceled);
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return fail(kTimeout);
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) return fail(Error::fromErrno("connect", err));
    return {};
  }
}

// One name lookup on a thread of its own. The dialer may stop waiting for it (deadline, stop) and
// leave; the thread then holds the last reference and frees this state, the result included,
// once the resolver returns. It touches nothing but this state, the resolver and the counter
// above: nothing on the dialer's stack and no object that static destruction ends, so it is safe
// for it to outlive the dial and even the return from main().
struct Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  LookupFunc resolve;
  UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once finished

  std::mutex mu;
  int code = EAI_SYSTEM;
  addrinfo* found = nullptr;

  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }

  void run() {
    addrinfo* list = nullptr;
    const int result = resolve(host.c_str(), service.c_str(), &hints, &list);
    {
      std::lock_guard lock(mu);
      code = result;
      found = result == 0 ? list : nullptr;
    }
    (void)::eventfd_write(done.get(), 1);
  }
};

// Waits for `lookup` until it has finished, the deadline has passed or `wake` has been signalled.
Result<AddrinfoList> awaitLookup(Lookup& lookup, int wake, Clock::time_point deadline) {
  for (;;) {
    std::array<pollfd, 2> fds{{{.fd = lookup.done.get(), .events = POLLIN, .revents = 0},
                               {.fd = wake, .events = POLLIN, .revents = 0}}};
    const int ready = ::poll(fds.data(), fds.size(), pollTimeoutUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    if (fds[1].revents != 0) return fail(errorf("lookup %s: %w", lookup.host, kCanceled));
    if (fds[0].revents != 0) break;
    if (Clock::now() >= deadline) return fail(errorf("lookup %s: %w", lookup.host, kTimeout));
  }
  std::lock_guard lock(lookup.mu);
  if (lookup.code != 0) return fail(lookupError(lookup.host, lookup.code));
  return AddrinfoList(std::exchange(lookup.found, nullptr));
}

// The addresses of `host`: at once for a numeric one, else through `resolve` on its own thread.
Result<AddrinfoList> resolveHost(const std::string& host, const std::string& service, int family,
                                 LookupFunc resolve, int wake, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;

  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;  // never asks a resolver
  addrinfo* found = nullptr;
  const int numeric = ::getaddrinfo(host.c_str(), service.c_str(), &numericHints, &found);
  if (numeric == 0) return AddrinfoList(found);
  if (numeric != EAI_NONAME) return fail(lookupError(host, numeric));

  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done) return fail(Error::fromErrno("eventfd", errno));
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->resolve = resolve ? std::move(resolve) : LookupFunc(::getaddrinfo);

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

Result<UniqueFd> connectOne(const addrinfo& target, int wake, Clock::time_point deadline) {
  UniqueFd fd(::socket(target.ai_family, target.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       target.ai_protocol));
  if (!fd) return fail(Error::fromErrno("socket", errno));
  if (::connect(fd.get(), target.ai_addr, target.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(Error::fromErrno("connect", errno));
    if (auto done = awaitConnect(fd.get(), wake, deadline); !done) return fail(done.error());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::fromErrno("fcntl", errno));
  }
  return fd;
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
  std::string message = format("lookup %s: %s", host, ::gai_strerror(gaiCode));
  if (gaiCode == EAI_NONAME || gaiCode == EAI_NODATA) {
    return Error(std::move(message), {kHostNotFound, kLookupFailed});
  }
  return Error(std::move(message), {kLookupFailed});
}

Result<UniqueFd> dialTcp(std::stop_token stop, std::string_view network, std::string_view address,
                         std::chrono::nanoseconds timeout, LookupFunc lookup) {
  const auto deadline = Clock::now() + timeout;
  const auto failWith = [&](const Error& cause) {
    return fail(errorf("dial %s %s: %w", network, address, cause));
  };

  const auto family = familyOf(network);
  if (!family) return failWith(Error(format("unknown network %q", network)));
  const auto hostPort = splitHostPort(address);
  if (!hostPort) return failWith(Error("missing port in address"));
  if (stop.stop_requested()) return failWith(kCanceled);

  // The stop callback signals this descriptor, which every wait below polls.
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return failWith(Error::fromErrno("eventfd", errno));
  const std::stop_callback onStop(stop, [fd = wake.get()] { (void)::eventfd_write(fd, 1); });

  auto targets = resolveHost(hostPort->first, hostPort->second, *family, std::move(lookup),
                             wake.get(), deadline);
  if (!targets) return failWith(targets.error());

  std::optional<Error> last;
  for (const addrinfo* target = targets->get(); target != nullptr; target = target->ai_next) {
    auto connected = connectOne(*target, wake.get(), deadline);
    if (connected) return connected;
    last = connected.error();
    if (is(*last, kCanceled) || is(*last, kTimeout)) break;
  }
  return failWith(last.value_or(Error("no address found")));
}

}  // namespace qor::tunnel
