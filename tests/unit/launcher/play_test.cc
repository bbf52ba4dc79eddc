// The play flow against a fake game (a shell script), a recording upstream server standing in
// for the real login server, and a preset session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "launcher/app.h"
#include "launcher/game_start.h"
#include "support/fake_shell.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tunnel/listener.h"
#include "tunnel/tunnel.h"

namespace qor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::acceptsConnections;
using testing::FakeShell;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// 32 characters, which the preamble announces as a length of 0x20.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Stands in for a real server: accepts connections, records everything that arrives, and echoes
// back what follows the preamble.
class EchoServer {
 public:
  EchoServer() : listener_(*tunnel::Listener::loopback()) {
    // Started in the constructor's body, when all members exist, because the thread uses the
    // listener and the handler list at once. It ends when accept fails after the listener is shut
    // down.
    thread_ = std::jthread([this] {
      while (auto fd = listener_.accept()) {
        handlers_.emplace_back([this, fd = std::move(*fd)]() mutable { serve(std::move(fd)); });
      }
    });
  }
  // The order matters: shutting the listener down ends the accept loop, and only after that thread
  // is joined may handlers_ be touched, since the thread appends to it. Clearing the list joins
  // each handler, and a handler ends only when its connection does, so clients must have closed
  // theirs by then.
  ~EchoServer() {
    (void)listener_.shutdown();
    thread_.join();
    handlers_.clear();
  }
  int port() const { return listener_.port(); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(UniqueFd fd) {
    std::size_t preamble = 10;  // grows by the key's length once the header is in
    std::string seen;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(got));
      {
        std::lock_guard lock(mu_);
        // Recorded before it is echoed, so a client that has its echo can count on received()
        // holding what it sent.
        received_.append(chunk);
      }
      const std::size_t before = seen.size();
      seen.append(chunk);
      // Byte 8 holds the low byte of the key's length; 0x20 makes the preamble 10 + 32 = 42 bytes.
      // The condition holds for one chunk only, the one that completes the ten-byte header, so the
      // length is added once.
      if (before < 10 && seen.size() >= 10) preamble += static_cast<unsigned char>(seen[8]);
      if (seen.size() <= preamble) continue;
      // A chunk may hold the end of the preamble and the start of the payload. With 40 bytes seen
      // before and 5 arriving, skip is 42 - 40 = 2 and the last three bytes are echoed.
      const std::size_t skip = before < preamble ? preamble - before : 0;
      const std::string_view echo = chunk.substr(skip);
      if (::write(fd.get(), echo.data(), echo.size()) != static_cast<ssize_t>(echo.size())) break;
    }
  }
  tunnel::Listener listener_;
  // Guards received_ only. handlers_ needs no lock because the destructor touches it after joining
  // the thread that fills it.
  std::mutex mu_;
  std::string received_;
  std::vector<std::jthread> handlers_;
  std::jthread thread_;
};

// A client folder, an upstream server, a shell and a started App. The App was given the shell at
// startup and its relay connects to login, so it is shut down and destroyed before the other
// members go.
struct PlayFixture {
  TempDir client;
  EchoServer login;
  FakeShell shell;
  std::unique_ptr<App> app;

  // `clientDir` empty: the client folder's absolute path.
  explicit PlayFixture(const std::string& game, const std::string& clientDir = "") {
    // Makes the echo server the login server. The configuration and the game script are both in
    // place before the App is constructed.
    writeBytes(client.file("QorLauncher.dev.json"), R"({"host":"127.0.0.1","login":)" +
                                                        std::to_string(login.port()) +
                                                        R"(,"game":1,"api":"http://127.0.0.1:1"})");
    setGame(game);
    app = std::make_unique<App>(clientDir.empty() ? client.path() : clientDir);
    // Replaces the request for a session, so Play gets a fixed key and no ban without a real
    // server answering.
    app->session = [] { return Result<SessionAnswer>(SessionAnswer{kKey, std::nullopt}); };
    app->startup(shell);
  }
  ~PlayFixture() {
    app->shutdown();
    app.reset();
  }
  // Replaces the game for the next Play and makes it executable. Tests of a denied start take that
  // permission away again afterwards.
  void setGame(const std::string& script) {
    writeBytes(client.file("Veyl.exe"), "#!/bin/bash\n" + script);
    ::chmod(client.file("Veyl.exe").c_str(), 0755);
  }
  // The relay's login port as written into Server.ini.
  std::string serverIni() { return readBytes(client.file("Server.ini")); }
  // Searches all events recorded so far, so a payload from an earlier game also matches; call
  // clearEvents first when waiting for a repeat. The list is checked before the deadline is, so a
  // limit of 0ms still looks once and asks whether the event has already happened.
  bool waitForEvent(const std::string& payload, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& [event, data] : shell.events()) {
        if (event == "game:state" && data == payload) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

// A game that connects through the relay's login port (from Server.ini), says hello and keeps
// the connection for a moment.
const std::string kTalkingGame =
    "port=$(sed -n 's/^Port_0=\\([0-9]*\\).*/\\1/p' Server.ini)\n"
    "exec 3<>/dev/tcp/127.0.0.1/$port\n"
    "printf 'hello:%s' \"$1\" >&3\n"
    "head -c 5 <&3 > echoed.txt\n";

TEST(Play, ShortRunKeepsTheRelayAndTheNextPlayReusesIt) {
  PlayFixture fx(kTalkingGame);
  auto played = fx.app->Play();
  ASSERT_TRUE(played) << played.error().message();
  EXPECT_FALSE(played->banned);
  // The game has ended but the relay is still open: the run was shorter than the default minimum
  // of one minute.
  ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));
  EXPECT_TRUE(fx.waitForEvent(R"({"running":true,"tunnel":true})", 0ms));
  // The script reads back five bytes. Getting "hello" shows that the payload made the round trip
  // and that no preamble byte reached the game.
  EXPECT_EQ(readBytes(fx.client.file("echoed.txt")), "hello");
  const std::string received = fx.login.received();
  // The key takes bytes 10 to 41 and the game's own data starts at 42. Without this check a short
  // record would make substr throw.
  ASSERT_GE(received.size(), 10u + 32u);
  EXPECT_EQ(received.substr(0, 6), std::string("QORT\x01\x01", 6));
  EXPECT_EQ(received.substr(8, 2), std::string("\x20\x00", 2));
  EXPECT_EQ(received.substr(10, 32), kKey);
  // The text after the colon is the script's first argument, so this also pins what Play passes to
  // the game.
  EXPECT_EQ(received.substr(42), "hello:qor-veyl-launch-0001xz");
  EXPECT_EQ(fx.shell.windowCalls().front(), "minimise");
  EXPECT_EQ(fx.shell.logs().back(),
            "game process ended within 1m0s; tunnel kept open until the launcher closes");

  const std::string firstIni = fx.serverIni();
  fx.setGame("exit 0\n");
  ASSERT_TRUE(fx.app->Play());
  ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));
  EXPECT_EQ(fx.serverIni(), firstIni) << "the kept relay's port is written again";
}

TEST(Play, LongRunClosesTheRelayOnceIdleAndRestoresTheWindow) {
  // The script's 0.3 s exceed the 100ms minimum set below, so this counts as a long run. Nothing
  // connects to the relay, so it closes after the 50ms idle time.
  PlayFixture fx("sleep 0.3\n");
  fx.app->gameMinimumRun = 100ms;
  fx.app->gameIdle = 50ms;
  ASSERT_TRUE(fx.app->Play());
  // This and the update attempt have to happen while the script is still sleeping.
  EXPECT_TRUE(fx.app->gameBusy());
  const auto update = fx.app->StartUpdate();
  EXPECT_EQ(update.code, "locked");
  EXPECT_EQ(update.error, "game running");
  ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":false})"));
  EXPECT_FALSE(fx.app->gameBusy());
  const auto calls = fx.shell.windowCalls();
  // Read straight after the final event, so the window must have been restored before that event
  // is sent.
  EXPECT_EQ(calls, (std::vector<std::string>{"minimise", "unminimise", "show"}));
}

TEST(Play, RefusalsAndFailures) {
  // The sleep keeps the first game running while the second Play is refused.
  PlayFixture fx("sleep 1\n");
  ASSERT_TRUE(fx.app->Play());
  auto twice = fx.app->Play();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "O jogo já está aberto.");
  ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));

  std::filesystem::remove(fx.client.file("Veyl.exe"));
  auto missing = fx.app->Play();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Veyl.exe não encontrado");

  // The file exists again but cannot be executed, which gives the access error instead of the one
  // for a missing file.
  fx.setGame("exit 0\n");
  ::chmod(fx.client.file("Veyl.exe").c_str(), 0644);
  auto denied = fx.app->Play();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "falha ao iniciar o jogo: Acesso negado. Verifique o antivírus e as permissões da "
            "pasta do jogo.");
  EXPECT_FALSE(fx.app->gameBusy());
  EXPECT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})", 0ms)) << "the kept relay stays";
}

TEST(Play, AFailedStartClosesTheRelayItOpened) {
  PlayFixture fx("exit 0\n");
  ::chmod(fx.client.file("Veyl.exe").c_str(), 0644);
  ASSERT_FALSE(fx.app->Play());
  // Server.ini already points at the relay that was opened and closed again.
  const std::string ini = fx.serverIni();
  // Server.ini is written before the game is started, so the port can be read even though the
  // start failed.
  const auto at = ini.find("Port_0=");
  ASSERT_NE(at, std::string::npos);
  // Seven characters skip "Port_0=", and stoi stops at the first character that is not a digit.
  EXPECT_FALSE(acceptsConnections(std::stoi(ini.substr(at + 7))));
}

TEST(Play, ABannedMachineOpensNothing) {
  PlayFixture fx("exit 0\n");
  // A known text beforehand lets the test show that a ban stops Play before it rewrites the file.
  writeBytes(fx.client.file("Server.ini"), "[LOGIN_SERVER]\r\nCOUNT=1\r\n");
  fx.app->session = [] {
    // No end date gives the message for a permanent ban. A ban is a successful result with banned
    // set, whereas a failed session request below comes back as an error with its text unchanged.
    return Result<SessionAnswer>(SessionAnswer{"", BanInfo{std::nullopt, "cheats"}});
  };
  auto played = fx.app->Play();
  ASSERT_TRUE(played);
  EXPECT_TRUE(played->banned);
  EXPECT_EQ(played->message, "Este computador está banido permanentemente. Motivo: cheats");
  EXPECT_EQ(fx.serverIni(), "[LOGIN_SERVER]\r\nCOUNT=1\r\n");
  EXPECT_FALSE(fx.app->gameBusy());
  EXPECT_EQ(fx.shell.logs().back(), "launcher session refused: machine banned");

  fx.app->session = [] { return Result<SessionAnswer>(fail(std::string("Servidor offline."))); };
  auto offline = fx.app->Play();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "Servidor offline.");
}

TEST(Play, ClosingWhileTheRelayCarriesAConnectionAsks) {
  // The game ends at once; a child of it keeps its connection through the relay a while.
  PlayFixture fx(
      "port=$(sed -n 's/^Port_0=\\([0-9]*\\).*/\\1/p' Server.ini)\n"
      "(exec 3<>/dev/tcp/127.0.0.1/$port; printf x >&3; sleep 2) &\n"
      "sleep 0.2\n");
  ASSERT_TRUE(fx.app->Play());
  ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));
  // The background child holds its connection for about two seconds, and the checks from here to
  // the agreed close rely on it still being open.
  EXPECT_TRUE(fx.app->gameBusy()) << "the game ended, its connection lives on";
  fx.shell.setAnswer(std::string("Não"));
  // True keeps the launcher open and false lets the close go through.
  EXPECT_TRUE(fx.app->beforeClose());
  fx.shell.setAnswer(std::string("Sim"));
  EXPECT_FALSE(fx.app->beforeClose());
  EXPECT_EQ(fx.shell.questions().size(), 2u);
  EXPECT_FALSE(fx.app->beforeClose()) << "once agreed, never asked again";
  EXPECT_EQ(fx.shell.questions().size(), 2u);
}

// Changes the working folder for a test's duration.
class WorkingFolder {
 public:
  // The old folder is saved before the change. The working folder belongs to the whole process, so
  // other threads see the change too.
  explicit WorkingFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST(Play, ARelativeClientFolderIsTakenAgainstTheWorkingFolderOnce) {
  // The game writes where it runs and how it was started.
  PlayFixture fx("printf '%s %s' \"$PWD\" \"$0\" > started.txt\n");
  // The fixture's App was built with an absolute folder; it is dropped so that one with a relative
  // folder can take its place.
  fx.app.reset();
  // The earlier output and events are cleared first, so what is found afterwards can only come
  // from this game. A failed ASSERT leaves just this lambda, not the whole test.
  auto playFrom = [&fx](const std::string& workingFolder) {
    std::filesystem::remove(fx.client.file("started.txt"));
    fx.shell.clearEvents();
    WorkingFolder here(workingFolder);
    auto played = fx.app->Play();
    ASSERT_TRUE(played) << played.error().message();
    ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));
    EXPECT_EQ(readBytes(fx.client.file("started.txt")),
              fx.client.path() + " " + fx.client.file("Veyl.exe"));
  };
  const std::string parent = dirName(fx.client.path());
  {
    // The parent is the working folder only while the App is constructed. Startup runs after it
    // has been restored, so the relative path must be resolved in the constructor.
    WorkingFolder here(parent);
    fx.app = std::make_unique<App>("./" + baseName(fx.client.path()) + "/");
  }
  fx.app->session = [] { return Result<SessionAnswer>(SessionAnswer{kKey, std::nullopt}); };
  fx.app->startup(fx.shell);
  EXPECT_EQ(fx.app->clientDir(), fx.client.path());
  EXPECT_EQ(fx.app->CheckStartup().clientDir, fx.client.path());

  playFrom(parent);
  // Started from elsewhere later, the folder keeps the meaning it had at start.
  playFrom("/");

  // With the root as working folder, joining must not add a second slash: "." gives "/". Removing
  // "a/.." from the text could change the meaning if a were a symbolic link.
  WorkingFolder root("/");
  EXPECT_EQ(absoluteFolder("/a/./b//"), "/a/./b//") << "an absolute folder is kept as given";
  EXPECT_EQ(absoluteFolder("."), "/");
  EXPECT_EQ(absoluteFolder("a/../b"), "/a/../b") << "\"..\" is left to the system";
}

// The process's virtual memory in bytes: a thread that ended unjoined keeps its stack mapped.
std::int64_t virtualMemory() {
  const std::string status = readBytes("/proc/self/status");
  const auto at = status.find("VmSize:");
  // VmSize is given in kilobytes, hence the factor. stoll skips the blanks before the number and
  // stops at the unit; a missing field gives 0.
  return at == std::string::npos ? 0 : std::stoll(status.substr(at + 7)) * 1024;
}

TEST(Play, EachGamesSupervisionIsJoined) {
  PlayFixture fx("exit 0\n");
  auto playOnce = [&fx] {
    fx.shell.clearEvents();
    ASSERT_TRUE(fx.app->Play());
    ASSERT_TRUE(fx.waitForEvent(R"({"running":false,"tunnel":true})"));
  };
  // Two games run before the first measurement, so memory that is mapped once and then reused is
  // not counted as growth.
  playOnce();
  playOnce();
  const std::int64_t before = virtualMemory();
  for (int game = 0; game < 16; ++game) playOnce();
  // 48 MiB allows 3 MiB for each of the 16 games. Unjoined threads with the common 8 MiB stack
  // would keep about 128 MiB mapped.
  EXPECT_LT(virtualMemory() - before, std::int64_t{48} << 20)
      << "16 games, each supervised by a thread of its own";
  fx.app->shutdown();
  EXPECT_TRUE(fx.app->settled()) << "the last game's supervision is joined at shutdown";
}

// A shell whose folder chooser stays open until the test answers it.
class SlowChooserShell : public FakeShell {
 public:
  Result<std::string> chooseFolder(const shell::FolderDialog&) override {
    std::unique_lock lock(mu_);
    // The flag is set under the lock before waiting, so waitUntilAsked works whether it is called
    // before or after the chooser opens. Likewise answered_ is kept, so an early answer is not
    // lost.
    asked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    return std::string();
  }
  bool waitUntilAsked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [this] { return asked_; });
  }
  void answer() {
    std::lock_guard lock(mu_);
    answered_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool asked_ = false;
  bool answered_ = false;
};

TEST(Shutdown, WaitsForTheCallsUnderWayWithinItsLimitAndRefusesLaterOnes) {
  struct Case {
    std::chrono::milliseconds answerAfter;  // when the open call ends
    bool settled;                           // nothing runs any more once shutdown returns
  };
  // The 500ms limit lies between the two answers: at 100ms the call ends in time, and at 1500ms it
  // outlasts shutdown, which must return anyway.
  for (const Case c : {Case{100ms, true}, Case{1500ms, false}}) {
    TempDir client;
    SlowChooserShell shell;
    App app(client.path());
    app.startup(shell);
    app.shutdownLimit = 500ms;
    // The single-instance guard goes as soon as closing is decided, while the call still runs.
    int closings = 0;
    bool callOpenWhenClosing = false;
    app.onClosing = [&] {
      ++closings;
      callOpenWhenClosing = !app.settled();
    };
    // The call blocks inside the chooser until it is answered, so it needs a thread of its own.
    std::jthread call([&app] { (void)app.call("ChooseInstallFolder", ""); });
    ASSERT_TRUE(shell.waitUntilAsked());
    EXPECT_FALSE(app.settled());
    std::jthread answering([&shell, c] {
      std::this_thread::sleep_for(c.answerAfter);
      shell.answer();
    });
    EXPECT_FALSE(app.beforeClose()) << "nothing busy: the close goes through";
    // beforeClose has already run the closing callback, and the shutdown that follows must not run
    // it again.
    EXPECT_EQ(closings, 1);
    EXPECT_TRUE(callOpenWhenClosing);
    const auto began = std::chrono::steady_clock::now();
    app.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "bounded";
    EXPECT_EQ(closings, 1) << "once";
    EXPECT_EQ(app.settled(), c.settled) << c.answerAfter.count();
    // New calls are rejected in both cases, even while the old one is still waiting for its
    // answer.
    const auto later = app.call("GetResolutions", "");
    EXPECT_EQ(later.kind, shell::CallResult::Kind::Rejected);
    EXPECT_EQ(later.value, "O launcher está sendo fechado.");
    // The chooser has to be answered before the call can end. Once both threads are joined nothing
    // is left running, even where shutdown stopped waiting earlier.
    answering.join();
    call.join();
    EXPECT_TRUE(app.settled());
  }
}

TEST(WatchGame, ScaledDurations) {
  EchoServer upstream;
  endpoint::Endpoint endpoint{"127.0.0.1", upstream.port(), upstream.port(), ""};
  auto relay = openTunnel(endpoint, kKey, nullptr);
  ASSERT_TRUE(relay);
  // The last two arguments are the idle grace and the minimum run, in that order. This game ends
  // at once, well under 1s, so the relay stays open and the result is false.
  EXPECT_FALSE(watchGame(
      **relay, [] { return 0; }, 10ms, 1s))
      << "a short run keeps the relay";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(watchGame(
      **relay,
      [] {
        std::this_thread::sleep_for(30ms);
        return 0;
      },
      40ms, 20ms));
  // The run of 30ms exceeds the 20ms minimum, so the relay is closed after a further 40ms without
  // connections: 30 + 40 = 70.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 70ms) << "the run, then the idle grace";
  EXPECT_FALSE(acceptsConnections((*relay)->LoginPort())) << "closed";
}

TEST(GameStart, CommandsAndErrorTexts) {
  const LinuxRunner none;
  // The fields are the runner program, the Proton folder and the Wine prefix. A native game
  // ignores them; a Windows game runs through this program, or through wine when none is set.
  const LinuxRunner umu{"/usr/bin/umu-run", "/opt/GE-Proton9", "/home/p/pfx"};
  auto native = gameCommand("/c/Veyl.exe", "tok", ExecutableKind::Native, umu);
  EXPECT_EQ(native.program, "/c/Veyl.exe");
  EXPECT_EQ(native.args, (std::vector<std::string>{"tok"}));
  auto wine = gameCommand("/c/Veyl.exe", "tok", ExecutableKind::Windows, none);
  EXPECT_EQ(wine.program, "wine");
  EXPECT_EQ(wine.args, (std::vector<std::string>{"/c/Veyl.exe", "tok"}));
  EXPECT_TRUE(wine.env.empty());
  auto proton = gameCommand("/c/Veyl.exe", "tok", ExecutableKind::Windows, umu);
  EXPECT_EQ(proton.program, "/usr/bin/umu-run");
  EXPECT_EQ(proton.env,
            (std::vector<std::pair<std::string, std::string>>{{"WINEPREFIX", "/home/p/pfx"},
                                                              {"PROTONPATH", "/opt/GE-Proton9"},
                                                              {"GAMEID", "umu-default"}}));
  // A missing file is named in the text, while an error without a text of its own falls back to
  // its number, which for ENOEXEC is 8.
  EXPECT_EQ(launchErrorText(ENOENT, "Veyl.exe"), "Veyl.exe não encontrado.");
  EXPECT_EQ(launchErrorText(ENOEXEC, "Veyl.exe"), "erro do sistema 8");

  TempDir dir;
  // The explicit length keeps the zero byte. The leading MZ marks a Windows executable, while the
  // script below counts as native.
  writeBytes(dir.file("game.exe"), std::string("MZ\x90\x00", 4));
  EXPECT_EQ(executableKind(dir.file("game.exe")), ExecutableKind::Windows);
  writeBytes(dir.file("game.sh"), "#!/bin/sh\n");
  EXPECT_EQ(executableKind(dir.file("game.sh")), ExecutableKind::Native);
  // The game file exists and it is the runner that is missing, so the error names the runner's
  // file and not the game's.
  auto noWine = startGame(dir.file("game.exe"), "tok", dir.path(),
                          LinuxRunner{dir.file("missing-umu"), "", ""});
  ASSERT_FALSE(noWine);
  EXPECT_EQ(noWine.error().message(), "missing-umu não encontrado.");
}

}  // namespace
}  // namespace qor::launcher
