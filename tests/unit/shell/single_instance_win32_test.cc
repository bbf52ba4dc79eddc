// The single instance on Windows between real processes: the suite is the running launcher (or
// plays what squats on its names), shell_single_instance_peer.exe beside it the later launch.
#include "shell/single_instance_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/file_io.h"
#include "base/path.h"
#include "platform/platform.h"
#include "shell/handover.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace qor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A fresh id per test, so that runs side by side never meet.
std::string freshId() {
  // The process id keeps test programs running at the same time apart, and the counter keeps the
  // tests within one program apart: the second call in process 4120 gives
  // "qor-test-instance-4120-2". The counter has no lock, so ids are taken on the test's own
  // thread.
  static int count = 0;
  return "qor-test-instance-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(++count);
}

// Looks beside the running test program rather than in the working folder, so both executables
// must be put in one folder. When the program's own path can't be found the result is empty.
std::string peerPath() {
  auto self = platform::executablePath();
  return self ? joinPath(dirName(*self), "shell_single_instance_peer.exe") : std::string();
}

// Runs the peer to its end and gives its exit code (-1 when it could not start).
int runPeer(const std::vector<std::string>& args, const std::string& folder) {
  auto wait = platform::startProcess(peerPath(), args, folder);
  if (!wait) {
    ADD_FAILURE() << wait.error().message();
    // ADD_FAILURE records the failure without leaving the function, so a value must still come
    // back; -1 matches none of the exit codes the tests expect.
    return -1;
  }
  // The started process is held as a callable: calling it blocks until the peer ends and yields
  // its exit code.
  return (*wait)();
}

// What the running instance's handler was given.
class Received {
 public:
  SingleInstance::Handler handler() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      // The lock lets a hand-over arrive on another thread while the test's own thread looks at
      // the list in waitFor.
      std::lock_guard lock(mu_);
      got_.push_back(Handover{args, cwd});
      changed_.notify_all();
    };
  }
  // The hand-overs so far, once there are `count` (or a generous while has passed).
  std::vector<Handover> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    // A timeout is not reported: the caller gets whatever has come and must check the size itself.
    // A count of 0 is met at once, so it reads the list without waiting.
    changed_.wait_for(lock, 30s, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Handover> got_;
};

// Owns a Win32 handle and closes it at the end of the scope. Copying is ruled out because two
// owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  // Both values have to be checked: CreateFileW and CreateNamedPipeW report failure as
  // INVALID_HANDLE_VALUE, while other Win32 calls use null.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A client's end of the running instance's pipe, waiting while it answers another.
HANDLE openPipe(const std::wstring& name) {
  // A successful wait reserves nothing, since another client may take the free instance before
  // CreateFileW runs again, hence the loop. With up to a second per wait, it gives up after about
  // 100 seconds.
  for (int i = 0; i < 100; ++i) {
    const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    // Only a busy pipe is worth another try. On other errors the invalid handle goes back at once,
    // so that GetLastError still tells the caller the reason.
    if (pipe != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    ::WaitNamedPipeW(name.c_str(), 1000);
  }
  return INVALID_HANDLE_VALUE;
}

TEST(SingleInstanceWindowsTest, ALaterLaunchHandsOverItsArgumentsAndFolderAndEndsWithZero) {
  // The cases cover no arguments at all, text outside ASCII, and the spaces, quotes and closing
  // backslash that are easily damaged on a Windows command line.
  const struct {
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {{}, "C:/Jogos/Veyl Online"},
      {{"--after-update"}, "C:/Users/João/Jogos"},
      {{"ação", "two words", "quote\"inside", "back\\slash\\"}, "D:/"},
  };
  TempDir dir;
  const std::string id = freshId();
  auto first = SingleInstance::acquire(id, {}, "C:/first");
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  ASSERT_TRUE(first.ownsSocket());
  ASSERT_FALSE(first.problem().has_value()) << first.problem()->message();
  Received received;
  first.listen(received.handler());

  std::size_t expected = 0;
  for (const auto& c : cases) {
    // The folder to report is passed as an argument, while the peer really runs in the temporary
    // folder. The folders named in the cases therefore need not exist.
    std::vector<std::string> peerArgs = {"launch", id, "10000", c.cwd};
    peerArgs.insert(peerArgs.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runPeer(peerArgs, dir.path()), 0) << c.cwd;
    const auto got = received.waitFor(++expected);
    // Received keeps earlier hand-overs, so the three cases expect sizes 1, 2 and 3. Stopping here
    // on a mismatch also keeps back() from being called on an empty list.
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.back().args, c.args);
    EXPECT_EQ(got.back().cwd, c.cwd);
  }
}

TEST(SingleInstanceWindowsTest, TheNextLaunchRunsOnceThePrimaryHasGone) {
  const std::string id = freshId();
  {
    auto first = SingleInstance::acquire(id, {}, "/");
    ASSERT_TRUE(first.ownsSocket());
  }
  auto next = SingleInstance::acquire(id, {"x"}, "/", 2s);
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary);
  EXPECT_TRUE(next.ownsSocket());
  EXPECT_FALSE(next.problem().has_value());
}

TEST(SingleInstanceWindowsTest, AReleasedGuardLetsTheNextLaunchRunWhileTheFirstStillLives) {
  const std::string id = freshId();
  auto first = SingleInstance::acquire(id, {}, "/");
  ASSERT_TRUE(first.ownsSocket());
  // With a listener running, the release below has to end a guard that is in use, not just an idle
  // one.
  first.listen([](const auto&, const auto&) {});
  first.release();
  // A second release must change nothing, and the role must stay Primary afterwards.
  first.release();
  EXPECT_EQ(first.role(), SingleInstance::Role::Primary);
  auto next = SingleInstance::acquire(id, {"x"}, "/", 2s);
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary);
  EXPECT_TRUE(next.ownsSocket());
}

// A successor waits for the launcher it replaces to let go, and hands over only past its wait.
TEST(SingleInstanceWindowsTest, ATakingOverLaunchRunsOnceTheRunningOneLetsGo) {
  const struct {
    const char* name;
    std::chrono::milliseconds takeOver;
    bool firstLetsGo;
    int peerExit;  // the later launch's exit code: 0 when it handed over, 4 when it ran
  } cases[] = {
      {"let go during the wait", 20s, true, 4},
      {"still running after it", 300ms, false, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string id = freshId();
    auto first = SingleInstance::acquire(id, {}, "C:/first");
    ASSERT_TRUE(first.ownsSocket()) << c.name;
    Received received;
    first.listen(received.handler());
    auto peer = platform::startProcess(
        peerPath(), {"take-over", id, std::to_string(c.takeOver.count()), "/"}, dir.path());
    ASSERT_TRUE(peer) << peer.error().message();
    if (c.firstLetsGo) {
      // Gives the peer time to start and find the name held, yet stays far below its 20 second
      // wait.
      std::this_thread::sleep_for(1s);
      first.release();
    }
    EXPECT_EQ((*peer)(), c.peerExit) << c.name;
    // The peer has already ended here. In the first case the count of 0 returns at once and the
    // list must be empty; in the second the one hand-over is waited for.
    EXPECT_EQ(received.waitFor(c.firstLetsGo ? 0 : 1).size(), c.firstLetsGo ? 0u : 1u) << c.name;
  }
}

TEST(SingleInstanceWindowsTest, APipeMadeBeforeThePrimaryIsFoundOutNotUsed) {
  const std::string id = freshId();
  auto names = instanceNames(id);
  ASSERT_TRUE(names) << names.error().message();
  // A squatter's pipe of the same name, open to any number of instances.
  Handle squatter(::CreateNamedPipeW(names->pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  // Without the squatter's pipe in place, the launch below would simply own the name and the test
  // would prove nothing.
  ASSERT_TRUE(squatter.valid());
  auto launch = SingleInstance::acquire(id, {}, "/", 2s);
  // The launcher still runs, but without the guard and with a problem to report.
  EXPECT_EQ(launch.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(launch.ownsSocket());
  ASSERT_TRUE(launch.problem().has_value());
}

TEST(SingleInstanceWindowsTest, AStuckPrimaryDoesNotHoldALaterLaunch) {
  TempDir dir;
  const std::string id = freshId();
  auto peer = platform::startProcess(peerPath(), {"stuck", id, dir.path()}, dir.path());
  ASSERT_TRUE(peer) << peer.error().message();
  // The peer's "ready" file tells that it is in place; 600 polls of 50 ms allow it about 30
  // seconds.
  for (int i = 0; i < 600 && !statPath(dir.file("ready")); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(statPath(dir.file("ready"))) << "the stuck primary never started";

  auto launch = SingleInstance::acquire(id, {"x"}, "/", 500ms);
  EXPECT_EQ(launch.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(launch.ownsSocket());
  EXPECT_TRUE(launch.problem().has_value());
  // A second process in the same place fares the same.
  EXPECT_EQ(runPeer({"launch", id, "500", "/", "y"}, dir.path()), 3);

  // This file is the signal for the stuck peer to end, so it must be written before the blocking
  // wait for its exit code.
  ASSERT_TRUE(writeFileAtomic(dir.file("release"), ""));
  EXPECT_EQ((*peer)(), 0);
}

TEST(SingleInstanceWindowsTest, RefusesMalformedAndOversizedHandOversAndKeepsListening) {
  TempDir dir;
  const std::string id = freshId();
  auto names = instanceNames(id);
  ASSERT_TRUE(names);
  auto first = SingleInstance::acquire(id, {}, "/");
  ASSERT_TRUE(first.ownsSocket());
  Received received;
  first.listen(received.handler());

  // The first three fail at different depths: no JSON, a list that is a string, a list item that
  // is a number. The last is well formed, but its single argument already fills kMaxHandover, so
  // the encoding around it takes it over the limit.
  const std::string bad[] = {
      "not json",
      R"({"args": "not a list", "cwd": "/"})",
      R"({"args": [1], "cwd": "/"})",
      encodeHandover({std::string(kMaxHandover, 'x')}, "/"),
  };
  for (const std::string& message : bad) {
    Handle pipe(openPipe(names->pipe));
    ASSERT_TRUE(pipe.valid()) << ::GetLastError();
    // A client's end opens in byte mode, so reading by message has to be asked for.
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr));
    DWORD written = 0;
    // The oversized one may be refused while it is written: either way nothing is handed over.
    (void)::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &written,
                      nullptr);
    char answer[8] = {};
    DWORD got = 0;
    // Blocks until the other end answers or closes. A failed read and an empty one both count as
    // no answer.
    const BOOL read = ::ReadFile(pipe.get(), answer, sizeof answer, &got, nullptr);
    EXPECT_TRUE(!read || got == 0) << message.substr(0, 40) << " got an answer";
  }
  EXPECT_EQ(runPeer({"launch", id, "10000", "C:/ok", "after"}, dir.path()), 0);
  // One entry in total, the valid one, shows both that listening went on and that no bad message
  // reached the handler.
  const auto got = received.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"after"});
}

TEST(SingleInstanceWindowsTest, AnUnusableIdRunsWithoutTheGuardAndSaysWhy) {
  // An empty id, one with a backslash, which a pipe's own name may not contain, and one of 200
  // characters.
  for (const std::string& id : {std::string(), std::string("a\\b"), std::string(200, 'x')}) {
    auto launch = SingleInstance::acquire(id, {}, "/", 500ms);
    EXPECT_EQ(launch.role(), SingleInstance::Role::Primary) << id;
    EXPECT_FALSE(launch.ownsSocket()) << id;
    EXPECT_TRUE(launch.problem().has_value()) << id;
  }
}

}  // namespace
}  // namespace qor::shell
