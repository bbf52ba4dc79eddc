// The real launcher with its bridge on standard input and output (--headless --stdio), driven
// as a script drives it, against the development operator (qor-devserver) on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DevServer;
using testing::Json;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Bounds every wait, so that a broken launcher fails the test instead of hanging it.
constexpr auto kLimit = 60s;

bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A published client whose game runs for `gameSeconds`, served by a development operator, and
// an empty client folder that points at it.
struct Rig {
  explicit Rig(int gameSeconds = 1)
      : server((publish(published, gameSeconds), published.path()), {}) {
    ::chmod(runtime.path().c_str(), 0700);
    writeBytes(client.file("QorLauncher.dev.json"), Json{{"host", "127.0.0.1"},
                                                         {"login", server.login},
                                                         {"game", server.game},
                                                         {"api", server.api}}
                                                        .dump());
  }
  static void publish(const TempDir& dir, int gameSeconds) {
    writeBytes(dir.file("Veyl.exe"), "#!/bin/sh\nsleep " + std::to_string(gameSeconds) + "\n");
    ::chmod(dir.file("Veyl.exe").c_str(), 0755);
    writeBytes(dir.file("Veyl_usa.ini"), "[GAME]\r\nExec=Veyl\r\n");
    writeBytes(dir.file("Server.ini"),
               "[LOGIN_SERVER]\r\nCOUNT=1\r\nIP_0=10.0.0.1\r\nPort_0=15000\r\n");
    std::filesystem::create_directories(dir.file("data"));
    writeBytes(dir.file("data/mapa ção.dat"), std::string(100'000, 'm'));
  }

  TempDir runtime;
  TempDir published;
  TempDir client;
  DevServer server;
};

// One launcher run as "QorLauncher --headless --stdio": its standard input is a FIFO the test
// writes calls to, its standard output a file the test reads the answers and events from.
class StdioLauncher {
 public:
  StdioLauncher(const Rig& rig, const std::vector<std::string>& args = {}) {
    // A launcher that has gone must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string fifo = pipeDir_.file("input");
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::vector<std::string> argv = {
        "/bin/sh",    "-c",         R"(exec "$0" "$@" < "$QOR_TEST_INPUT")",
        QOR_LAUNCHER, "--headless", "--stdio"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(
        argv,
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + rig.runtime.path(),
                                 "VEYL_CLIENT_DIR=" + rig.client.path(), "QOR_TEST_INPUT=" + fifo});
    // The FIFO opens for writing once the launcher's side has it open for reading.
    const bool opened = eventually([&] {
      input_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return input_ >= 0 || !process_->running();
    });
    if (!opened || input_ < 0) throw std::runtime_error("the launcher never read its input");
    ::fcntl(input_, F_SETFL, 0);
  }
  ~StdioLauncher() {
    endInput();
    if (process_->running()) {
      process_->kill(SIGTERM);
      process_->wait();
    }
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::int64_t call(const std::string& op, const Json& arg = nullptr) {
    const std::int64_t id = nextId_++;
    send(Json{{"id", id}, {"op", op}, {"arg", arg}}.dump());
    return id;
  }
  // The answer to call `id` ({"id","ok","text"}); null when none came in time.
  Json answer(std::int64_t id) {
    Json found;
    eventually([&] {
      for (const Json& line : lines()) {
        if (line.contains("id") && line["id"] == id) found = line;
      }
      return !found.is_null() || !process_->running();
    });
    return found;
  }
  // The result of a call that must succeed, parsed.
  Json result(const std::string& op, const Json& arg = nullptr) {
    const Json answered = answer(call(op, arg));
    EXPECT_EQ(answered.value("ok", false), true) << op << ": " << answered.dump();
    return Json::parse(answered.value("text", "null"));
  }
  // The payloads of the events named `name` so far.
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> found;
    for (const Json& line : lines()) {
      if (line.value("event", "") == name)
        found.push_back(Json::parse(line["text"].get<std::string>()));
    }
    return found;
  }
  bool sawEvent(const std::string& name, const Json& payload) {
    const auto seen = events(name);
    return std::find(seen.begin(), seen.end(), payload) != seen.end();
  }
  // Every whole line written so far; each must be one JSON object.
  std::vector<Json> lines() {
    const std::string out = process_->out();
    std::vector<Json> parsed;
    std::size_t at = 0;
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', at)) {
      parsed.push_back(Json::parse(out.substr(at, end - at), nullptr, false));
      EXPECT_TRUE(parsed.back().is_object()) << out.substr(at, end - at);
      at = end + 1;
    }
    return parsed;
  }

  void endInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  ChildProcess& process() { return *process_; }

 private:
  TempDir pipeDir_;
  std::unique_ptr<ChildProcess> process_;
  int input_ = -1;
  std::int64_t nextId_ = 1;
};

TEST(LauncherStdio, AScriptDrivesTheLauncherAndTheEndOfInputClosesIt) {
  Rig rig;
  StdioLauncher launcher(rig);
  const Json startup = launcher.result("CheckStartup");
  EXPECT_EQ(startup["gameFound"], false);
  EXPECT_EQ(startup["installDir"], rig.client.path());
  const Json status = launcher.result("GetStatus");
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["name"], "Veyl Online (dev)");

  // The same operations as the window's, and their refusals as the page gets them.
  EXPECT_EQ(launcher.answer(launcher.call("NoSuchOperation")),
            (Json{{"id", 3}, {"ok", false}, {"text", "unknown operation NoSuchOperation"}}));
  EXPECT_EQ(launcher.answer(launcher.call("SaveSettings", Json{{"width", "wide"}})),
            (Json{{"id", 4},
                  {"ok", false},
                  {"text", "error parsing arguments: json: \"width\" must be an integer"}}));
  // A line that is no call is reported and skipped; one with an id is answered.
  launcher.send("hello");
  launcher.send(R"({"id":50})");
  EXPECT_EQ(launcher.answer(50),
            (Json{{"id", 50}, {"ok", false}, {"text", "call 50 has no operation name"}}));

  const Json update = launcher.result("StartUpdate");
  ASSERT_EQ(update["ok"], true) << update.dump();
  EXPECT_GT(update["updated"].get<int>(), 3);
  EXPECT_TRUE(eventually([&] {
    const auto progress = launcher.events("patch:progress");
    return !progress.empty() && progress.back().value("phase", "") == "done";
  }));
  EXPECT_EQ(readBytes(rig.client.file("data/mapa ção.dat")), std::string(100'000, 'm'));
  launcher.result("Minimize");
  EXPECT_TRUE(launcher.sawEvent("shell:window", Json{{"state", "minimized"}}));

  launcher.endInput();
  const testing::Finished ended = launcher.process().finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(ended.err.find("QorLauncher: input line 5 skipped: message is not JSON"),
            std::string::npos)
      << ended.err;
  const std::string log = readBytes(rig.client.file("QorLauncher.log"));
  EXPECT_NE(log.find("bridge on standard input and output"), std::string::npos) << log;
}

// As a script that pipes a few calls in: the input ends at once, and the calls under way are
// answered before the launcher ends.
TEST(LauncherStdio, CallsUnderWayAtTheEndOfInputAreStillAnswered) {
  Rig rig;
  StdioLauncher launcher(rig);
  const std::int64_t startup = launcher.call("CheckStartup");
  const std::int64_t status = launcher.call("GetStatus");
  launcher.endInput();
  ASSERT_TRUE(eventually([&] { return !launcher.process().running(); }))
      << launcher.process().out() << launcher.process().err()
      << readBytes(rig.client.file("QorLauncher.log"));
  const testing::Finished ended = launcher.process().finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(launcher.answer(startup).value("ok", false), true) << ended.out;
  EXPECT_EQ(launcher.answer(status).value("ok", false), true) << ended.out;
}

TEST(LauncherStdio, CloseEndsItWhileItsInputIsStillOpen) {
  Rig rig;
  StdioLauncher launcher(rig);
  EXPECT_EQ(launcher.result("CheckStartup")["gameFound"], false);
  launcher.call("Close");
  const bool ended = eventually([&] { return !launcher.process().running(); });
  ASSERT_TRUE(ended) << "the launcher closes although its input stays open";
  EXPECT_EQ(launcher.process().wait(), 0);
}

// The end of input while a game runs: the before-close hook asks, the answer is "Não", and the
// launcher stays until the game has ended, then closes with 0.
TEST(LauncherStdio, AGameKeepsTheLauncherPastTheEndOfInputUntilItEnds) {
  Rig rig(/*gameSeconds=*/4);
  StdioLauncher launcher(rig);
  ASSERT_EQ(launcher.result("StartUpdate")["ok"], true);
  EXPECT_EQ(launcher.result("Play"), (Json{{"banned", false}, {"message", ""}}));
  ASSERT_TRUE(eventually([&] {
    return launcher.sawEvent("game:state", Json{{"running", true}, {"tunnel", true}});
  }));
  launcher.endInput();
  ASSERT_TRUE(eventually([&] {
    return readBytes(rig.client.file("QorLauncher.log"))
               .find("the input has ended and the before-close hook keeps the launcher open") !=
           std::string::npos;
  })) << readBytes(rig.client.file("QorLauncher.log"));
  const testing::Finished ended = launcher.process().finish();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  const auto states = launcher.events("game:state");
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const Json& state) {
    return state["running"] == false;
  })) << launcher.process().out();
}

}  // namespace
}  // namespace qor
