/*
 * Runs the application without a window, on the calling thread, from start-up to teardown. The
 * listen address is checked and a token drawn before the loop, server and shell exist, so a bad
 * address or a failed draw returns early with nothing to undo. The announcement goes out only once
 * the port is bound, and the loop then blocks until something quits it. Teardown follows a fixed
 * order, because queued tasks hold a raw pointer to the server.
 */
#include "shell/web/headless.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/shell_tasks.h"
#include "shell/web/bridge_server.h"
#include "shell/web/headless_shell.h"
#include "shell/web/loop.h"
#include "shell/web/token.h"

namespace qor::shell {
namespace {

// "127.0.0.1:PORT" -> PORT. Anything else would expose the bridge beyond this machine.
Result<int> loopbackPort(std::string_view listen) {
  constexpr std::string_view kHost = "127.0.0.1:";
  int port = -1;
  if (listen.starts_with(kHost)) {
    const std::string_view digits = listen.substr(kHost.size());
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), port);
    if (error != std::errc() || end != digits.end() || digits.empty()) port = -1;
  }
  if (port < 0 || port > 65535) {
    return fail(format("listen address %q: only 127.0.0.1:PORT is allowed", listen));
  }
  return port;
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // A piped stdout is buffered, so without the flush a waiting reader might not see the line.
  std::fflush(stdout);
}

std::string announcement(int port, const std::string& token) {
  return format(R"({"url":"http://127.0.0.1:%d/","token":"%s"})", port, token);
}

}  // namespace

Status runHeadless(Application& app, const WindowOptions& /*window*/,
                   const HeadlessOptions& options, FileLogger* logger) {
  const auto port = loopbackPort(options.listen);
  if (!port) return fail(port.error());

  const auto token = newToken();
  if (!token) return fail(token.error());

  auto loop = std::make_shared<Loop>();
  ThreadDefaultContext onThisThread(loop->context());
  auto server = std::make_unique<BridgeServer>(loop, app, *token);
  const auto bound = server->listen(*port);
  if (!bound) return fail(bound.error());

  auto shell = std::make_shared<HeadlessShell>(
      app, loop, server.get(), logger,
      HeadlessAnswers{.question = options.answer, .chosenFolder = options.chooseFolder});
  keepForever(shell);

  // The token is a secret: it goes to the announcement only, never to the log.
  shell->log(Level::Info, format("headless bridge on http://127.0.0.1:%d/", *bound));
  (options.announce ? options.announce : printLine)(announcement(*bound, *token));
  runStartupHook(app, shell);

  loop->run();

  server->stopServing();
  runShutdownHook(app, *shell);
  // Answers and events already under way (a Close call's own answer among them) may leave.
  loop->flush();
  shell->retire();
  // Closing discards queued tasks that still point at the server, so it must come before the
  // reset.
  loop->close();
  server.reset();
  loop->flush();
  return {};
}

}  // namespace qor::shell
