// qor-devserver: a development operator on 127.0.0.1 for the launcher. It serves the status,
// news and session API, the patch service (the client folder published at start), and login and
// game servers that check the relay's preamble and key and then echo.
//
//   qor-devserver [--client DIR] [--api-port 15200] [--login-port 15000] [--game-port 15100]
//                 [--scenario NAME]... [--sign-key KEY]
//
// Port 0 picks a free port. Once every port is bound, one JSON line goes to stdout:
// {"api":"http://127.0.0.1:P","login":P,"game":P,"client":"DIR"}. Without --client a demo client
// is made under the user's cache folder. SIGINT and SIGTERM stop it; exit status 0 then, 1 when
// it cannot start, 2 on bad usage.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "demo_client.h"
#include "game_servers.h"
#include "issued_keys.h"
#include "log.h"
#include "patch_service.h"
#include "scenarios.h"
#include "shutdown.h"
#include "tunnel/preamble.h"

namespace qor::devserver {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Enough threads for slow answers and paced transfers to run beside the launcher's own calls.
constexpr std::size_t kHttpThreads = 32;

// Bodies larger than this are refused; the launcher's session request is a few hundred bytes.
constexpr std::size_t kMaxRequestBody = 64u << 10;

struct Options {
  std::optional<std::string> clientDir;
  std::string signKey;  // a PEM file of qor-publish --new-key; empty: the manifest is unsigned
  int apiPort = 15200;
  int loginPort = 15000;
  int gamePort = 15100;
  Scenarios scenarios;
};

std::string usage() {
  std::string text =
      "usage: qor-devserver [--client DIR] [--api-port 15200] [--login-port 15000]\n"
      "                     [--game-port 15100] [--scenario NAME]... [--sign-key KEY]\n"
      "scenarios:";
  for (const ScenarioInfo& info : kScenarios) text += format(" %s", info.name);
  return text + "\n";
}

int usageError(const std::string& problem) {
  std::fprintf(stderr, "qor-devserver: %s\n%s", problem.c_str(), usage().c_str());
  return kExitUsage;
}

std::optional<int> parsePort(std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Fills `options` from argv; returns the problem with the command line, if any.
std::optional<std::string> parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::string(flag) + " needs a value";
    const std::string_view value = argv[++i];
    if (flag == "--client") {
      options.clientDir = std::string(value);
    } else if (flag == "--sign-key") {
      options.signKey = std::string(value);
    } else if (flag == "--scenario") {
      const auto scenario = scenarioNamed(value);
      if (!scenario) return format("unknown scenario %q", value);
      options.scenarios.add(*scenario);
    } else if (flag == "--api-port" || flag == "--login-port" || flag == "--game-port") {
      const auto port = parsePort(value);
      if (!port) return format("%s: %q is not a port (0-65535)", flag, value);
      int& target = flag == "--api-port"     ? options.apiPort
                    : flag == "--login-port" ? options.loginPort
                                             : options.gamePort;
      target = *port;
    } else {
      return format("unknown argument %q", flag);
    }
  }
  return std::nullopt;
}

Result<std::string> clientFolder(const Options& options) {
  if (!options.clientDir) {
    auto dir = demoClientDir();
    if (!dir) return dir;
    if (auto made = ensureDemoClient(*dir); !made) return fail(made.error());
    return dir;
  }
  const std::string dir = absolutePath(*options.clientDir);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return fail(Error::fromErrno("client " + dir, errno));
  if (!S_ISDIR(info.st_mode)) return fail(format("client %s: not a folder", dir));
  return dir;
}

int failure(const Error& err) {
  std::fprintf(stderr, "qor-devserver: %s\n", err.message().c_str());
  return kExitFailed;
}

void configure(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server.set_payload_max_length(kMaxRequestBody);
  // Idle keep-alive connections hold a thread; a short wait also keeps the stop quick.
  server.set_keep_alive_timeout(1);
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    const std::string range = request.get_header_value("Range");
    logLine(format("api: %s %s %d%s", request.method, request.target, response.status,
                   range.empty() ? std::string() : " " + range));
  });
}

// Binds the API to 127.0.0.1; returns the port.
Result<int> bindApi(httplib::Server& server, int port) {
  if (port == 0) {
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return fail(std::string("api: cannot bind a free port on 127.0.0.1"));
    return bound;
  }
  if (!server.bind_to_port("127.0.0.1", port)) {
    return fail(format("api: cannot bind 127.0.0.1:%d", port));
  }
  return port;
}

// The signals that stop the server are taken by sigwait on the main thread only; every thread
// started afterwards inherits the mask.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A peer that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return stop;
}

Status printAddresses(int apiPort, int loginPort, int gamePort, const std::string& client) {
  const nlohmann::ordered_json line = {{"api", format("http://127.0.0.1:%d", apiPort)},
                                       {"login", loginPort},
                                       {"game", gamePort},
                                       {"client", client}};
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (const int err = writeAll(STDOUT_FILENO, text); err != 0) {
    return fail(Error::fromErrno("write stdout", err));
  }
  return {};
}

int run(const Options& options) {
  const sigset_t stopSignals = blockStopSignals();

  auto client = clientFolder(options);
  if (!client) return failure(client.error());
  Shutdown shutdown;
  auto patch = PatchService::publish(*client, options.scenarios, shutdown, options.signKey);
  if (!patch) return failure(patch.error());
  logLine(format("patch: published %s, %d files", *client, (*patch)->manifest().Files.size()));

  IssuedKeys keys;
  ConnectionLog connections;
  const bool loginListens = !options.scenarios.has(Scenario::kLoginOffline);
  auto login = GameServer::bind(tunnel::kLogin, options.loginPort, loginListens, keys, connections);
  if (!login) return failure(login.error());
  auto game = GameServer::bind(tunnel::kGame, options.gamePort, true, keys, connections);
  if (!game) return failure(game.error());

  httplib::Server http;
  configure(http);
  Api api(options.scenarios, keys, connections, shutdown);
  api.addRoutes(http);
  (*patch)->addRoutes(http);
  auto apiPort = bindApi(http, options.apiPort);
  if (!apiPort) return failure(apiPort.error());

  if (auto started = (*login)->start(); !started) return failure(started.error());
  if (auto started = (*game)->start(); !started) return failure(started.error());
  std::thread httpThread([&http] { http.listen_after_bind(); });

  int status = kExitOk;
  if (auto printed = printAddresses(*apiPort, (*login)->port(), (*game)->port(), *client);
      !printed) {
    status = failure(printed.error());
  } else {
    if (!loginListens) logLine(format("login: port %d held, not listening", (*login)->port()));
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    logLine(format("stopping (%s)", signal == SIGINT ? "SIGINT" : "SIGTERM"));
  }

  shutdown.request();
  http.stop();
  httpThread.join();
  (*login)->stop();
  (*game)->stop();
  return status;
}

}  // namespace
}  // namespace qor::devserver

int main(int argc, char** argv) {
  qor::devserver::Options options;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(qor::devserver::usage().c_str(), stdout);
    return qor::devserver::kExitOk;
  }
  if (auto problem = qor::devserver::parseArguments(argc, argv, options)) {
    return qor::devserver::usageError(*problem);
  }
  return qor::devserver::run(options);
}
