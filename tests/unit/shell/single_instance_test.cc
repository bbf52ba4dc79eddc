/*
 * Checks that a first launch takes a per-user guard and that later launches hand it their
 * arguments and working folder over a Unix socket, then checks the rules for choosing the runtime
 * folder. Fixture tests point XDG_RUNTIME_DIR at a temporary folder, so instances meet there and
 * not in the user's real one. A test calls acquire(), gives the running instance a handler through
 * listen(), and acquires again with the same id. Received carries what the handler got back to the
 * test's thread under a mutex. The environment variable is process-wide, so it is saved and
 * restored around its changes.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace qor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Names the socket and the lock file alike: the tests expect this id plus ".sock" and ".lock" in
// the runtime folder.
constexpr const char* kId = "c7f1f5a2-qor-test";

// What the running instance's handler received, waited for from the test's thread.
class Received {
 public:
  // The returned handler holds a bare pointer to this object, so it must not be called once the
  // object is gone.
  SingleInstance::Handler handler() {
    return [this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(mu_);
      launches_.push_back({args, cwd});
      changed_.notify_all();
    };
  }

  // Waits for the n-th launch; the bound only keeps a broken lock from hanging the test.
  std::optional<std::pair<std::vector<std::string>, std::string>> launch(std::size_t n) {
    std::unique_lock lock(mu_);
    // The index counts from zero: launch(0) needs one recorded launch and launch(1) needs two. The
    // predicate is checked before sleeping, so a launch that came earlier is found at once.
    if (!changed_.wait_for(lock, 30s, [&] { return launches_.size() > n; })) return std::nullopt;
    // Returns a copy made under the lock, because a later push_back may move the stored elements.
    return launches_[n];
  }

  // Does not wait, so it tells only what has arrived so far.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return launches_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::vector<std::string>, std::string>> launches_;
};

// Every test gets a runtime folder of its own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text before setenv, which may invalidate the pointer from getenv. An empty
    // optional means the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  std::string socketPath() const { return runtime_.file(std::string(kId) + ".sock"); }

  // Sends raw bytes to the running instance and returns what it answers.
  std::string rawLaunch(const std::string& bytes) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays terminated; a
    // longer path would be cut.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    // An EXPECT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The instance may stop reading early: no SIGPIPE for the test.
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buffer[64];
    // The half-close above marks the end of the request while leaving the reading side open.
    // Reading stops at end of stream or on an error, so a refusal without an answer comes back as
    // an empty string.
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) answer.append(buffer, got);
    return answer;
  }

  TempDir runtime_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  auto first = SingleInstance::acquire(kId, {}, "/first");
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  ASSERT_TRUE(first.ownsSocket());
  Received received;
  first.listen(received.handler());

  // The non-ASCII argument shows that the text arrives byte for byte.
  auto second = SingleInstance::acquire(kId, {"--after-update", "ação"}, "/home/u/jogo");
  EXPECT_EQ(second.role(), SingleInstance::Role::HandedOver);
  EXPECT_FALSE(second.ownsSocket());
  const auto launch = received.launch(0);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->first, (std::vector<std::string>{"--after-update", "ação"}));
  EXPECT_EQ(launch->second, "/home/u/jogo");

  // A third launch with no arguments at all.
  EXPECT_EQ(SingleInstance::acquire(kId, {}, "/").role(), SingleInstance::Role::HandedOver);
  const auto third = received.launch(1);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->first.empty());
}

TEST_F(SingleInstanceTest, TheSocketGoesWithThePrimaryAndTheNextLaunchRuns) {
  {
    // The inner scope destroys the instance, and that alone must remove the socket file, as
    // release() is not called here.
    auto first = SingleInstance::acquire(kId, {}, "/");
    ASSERT_TRUE(first.ownsSocket());
    first.listen([](const auto&, const auto&) {});
    EXPECT_TRUE(std::filesystem::exists(socketPath()));
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  auto next = SingleInstance::acquire(kId, {}, "/");
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary);
  EXPECT_TRUE(next.ownsSocket());
}

TEST_F(SingleInstanceTest, AReleasedGuardLetsTheNextLaunchRunWhileTheFirstStillLives) {
  auto first = SingleInstance::acquire(kId, {}, "/");
  ASSERT_TRUE(first.ownsSocket());
  Received received;
  first.listen(received.handler());
  first.release();
  // The second call checks that releasing twice does no harm.
  first.release();
  // The role stays Primary after a release; only ownership of the socket is given up.
  EXPECT_EQ(first.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(first.ownsSocket());
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  // The first instance is still in scope, so this success comes from release() and not from its
  // destructor.
  auto next = SingleInstance::acquire(kId, {}, "/");
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary);
  EXPECT_TRUE(next.ownsSocket());
  EXPECT_EQ(received.count(), 0u);
}

// A successor waits for the launcher it replaces to let go, and hands over only past its wait.
TEST_F(SingleInstanceTest, ATakingOverLaunchRunsOnceTheRunningOneLetsGo) {
  const struct {
    const char* name;
    std::chrono::milliseconds takeOver;
    bool firstLetsGo;
    SingleInstance::Role role;
  } cases[] = {
      {"let go during the wait", 20s, true, SingleInstance::Role::Primary},
      {"still running after it", 300ms, false, SingleInstance::Role::HandedOver},
  };
  for (const auto& c : cases) {
    auto first = SingleInstance::acquire(kId, {}, "/");
    ASSERT_TRUE(first.ownsSocket()) << c.name;
    Received received;
    first.listen(received.handler());
    // Runs on its own thread because acquire() may block for the whole take-over wait, while this
    // thread has to release the first instance meanwhile.
    auto second = std::async(std::launch::async, [&] {
      return SingleInstance::acquire(kId, {"--after-update"}, "/", SingleInstance::kLockWait,
                                     c.takeOver);
    });
    if (c.firstLetsGo) {
      // Gives the successor time to start and find the guard taken; 400ms is far below its 20s
      // limit, so it should still be waiting.
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(received.count(), 0u) << c.name << ": not handed over while waiting";
      first.release();
    }
    auto taken = second.get();
    EXPECT_EQ(taken.role(), c.role) << c.name;
    EXPECT_EQ(taken.ownsSocket(), c.firstLetsGo) << c.name;
    // When the first never lets go, the 300ms run out and its one launch is handed over. count()
    // does not wait, so the handler must have run by the time acquire() reports HandedOver.
    EXPECT_EQ(received.count(), c.firstLetsGo ? 0u : 1u) << c.name;
  }
}

TEST_F(SingleInstanceTest, ReplacesWhatAnInstanceThatHasGoneLeftBehind) {
  const struct {
    const char* name;
    // Lambdas without captures convert to this plain function pointer; they return void, which
    // lets them use ASSERT.
    void (*leave)(const std::string& path);
  } cases[] = {
      {"a socket nobody listens on",
       [](const std::string& path) {
         // Closing the descriptor at the end of the lambda does not remove the bound file, so the
         // path stays behind with no listener.
         UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       }},
      {"a plain file", [](const std::string& path) { testing::writeBytes(path, "junk"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave(socketPath());
    auto first = SingleInstance::acquire(kId, {}, "/");
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
    ASSERT_TRUE(first.ownsSocket());
    Received received;
    first.listen(received.handler());
    EXPECT_EQ(SingleInstance::acquire(kId, {"x"}, "/").role(), SingleInstance::Role::HandedOver);
    EXPECT_TRUE(received.launch(0));
  }
}

TEST_F(SingleInstanceTest, RacingLaunchesLeaveExactlyOneRunning) {
  constexpr int kLaunches = 4;
  Received received;
  std::mutex mu;
  // Keeps the winner alive until every thread is done. If it died with its thread, a slower launch
  // could find the guard free and become a second primary.
  std::vector<SingleInstance> primaries;
  int handedOver = 0;
  {
    std::vector<std::jthread> launches;
    for (int i = 0; i < kLaunches; ++i) {
      launches.emplace_back([&] {
        auto instance = SingleInstance::acquire(kId, {"race"}, "/");
        // The instance is moved into the vector after it starts listening, so the move must keep
        // the listening going.
        if (instance.role() == SingleInstance::Role::Primary) instance.listen(received.handler());
        std::lock_guard lock(mu);
        if (instance.role() == SingleInstance::Role::HandedOver) {
          ++handedOver;
        } else {
          primaries.push_back(std::move(instance));
        }
      });
    }
  }
  // The jthreads have joined at the end of the block above, so the results can be read without the
  // mutex.
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_TRUE(primaries[0].ownsSocket());
  EXPECT_EQ(handedOver, kLaunches - 1);
  // Four launches give three hand-overs, the last at index 2.
  EXPECT_TRUE(received.launch(kLaunches - 2));
}

TEST_F(SingleInstanceTest, RefusesMalformedAndOversizedHandOversAndKeepsListening) {
  auto first = SingleInstance::acquire(kId, {}, "/");
  ASSERT_TRUE(first.ownsSocket());
  Received received;
  first.listen(received.handler());

  // In turn: no JSON, args that is a string, args holding a number, cwd missing, and well-formed
  // args and cwd followed by 71680 bytes of padding.
  const std::string refused[] = {
      "not json",
      R"({"args":"--after-update","cwd":"/"})",
      R"({"args":[1],"cwd":"/"})",
      R"({"args":[]})",
      R"({"args":[],"cwd":"/","pad":")" + std::string(70 * 1024, 'x') + R"("})",
  };
  for (const auto& bytes : refused) {
    EXPECT_EQ(rawLaunch(bytes), "") << bytes.substr(0, 40);
  }
  // A valid request after the refusals proves that the instance still listens.
  EXPECT_EQ(rawLaunch(R"({"args":["a"],"cwd":"/c"})"), "ok\n");
  const auto launch = received.launch(0);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->second, "/c");
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, RunsAnywayWhenTheSocketCannotBeMade) {
  // A private folder whose socket path is too long for a Unix socket address.
  const std::string deep = runtime_.file(std::string(120, 'd'));
  // 120 characters fit in a folder name but exceed the 108 bytes Linux gives sun_path. Mode 0700
  // keeps the folder private, so the path length is the obstacle.
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto instance = SingleInstance::acquire(kId, {}, "/");
  EXPECT_EQ(instance.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(instance.ownsSocket());
  instance.listen([](const auto&, const auto&) {});  // nothing to listen on: no effect
}

// A lock that another process keeps: the launch waits a bounded time, then runs and says why.
TEST_F(SingleInstanceTest, ALockHeldByAnotherProcessDelaysTheLaunchOnlyForAWhile) {
  const std::string lockPath = runtime_.file(std::string(kId) + ".lock");
  int held[2];
  // The pipe tells the parent when the child has the lock, so the launch cannot get there first.
  ASSERT_EQ(::pipe(held), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // Only system calls here: the test process has threads.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    const char ready = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(held[1], &ready, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(held[1]);
  char ready = 0;
  // The parent has closed its own write end, so a child that dies early gives end of file here and
  // not an endless wait.
  ASSERT_EQ(::read(held[0], &ready, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(ready, 'y');

  auto launch = std::async(std::launch::async,
                           [] { return SingleInstance::acquire(kId, {"x"}, "/", 300ms); });
  // Recorded before the kill, because the child's death drops the lock and would let even an
  // unbounded wait return.
  const bool returned = launch.wait_for(30s) == std::future_status::ready;
  ::kill(holder, SIGKILL);  // frees a launch still waiting, so that the test can end
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(returned) << "the launch waited for the lock without end";
  const auto instance = launch.get();
  EXPECT_EQ(instance.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(instance.ownsSocket());
  ASSERT_TRUE(instance.problem());
  EXPECT_EQ(instance.problem()->message(),
            "another process has held the single-instance lock " + lockPath +
                " for 300ms; running without it (another launcher may be stuck)");
}

TEST(RuntimeDirTest, UsesXdgRuntimeDirOnlyWhenItIsThisUsersAndClosedToOthers) {
  TempDir dir;
  const std::string fallback = "/tmp/qor-" + std::to_string(::getuid());
  const std::string otherUsers = dir.file("other");
  ASSERT_EQ(::mkdir(otherUsers.c_str(), 0700), 0);
  // Giving a folder to another user needs privileges; without them the call fails and that case is
  // skipped below.
  const bool canChown = ::chown(otherUsers.c_str(), ::getuid() + 1, ::getgid()) == 0;
  // Write permission for group or others leads to the fallback, even with the sticky bit, while
  // read permission as in 0755 is accepted.
  const struct {
    const char* name;
    mode_t mode;  // 0: not created
    std::string expected;
  } cases[] = {
      {"private", 0700, "private"},           {"readable by others", 0755, "readable by others"},
      {"writable by all", 0777, fallback},    {"writable by the group", 0770, fallback},
      {"sticky but shared", 01777, fallback}, {"missing", 0, fallback},
  };
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // A failed ASSERT in here leaves only the lambda, so the remaining cases run and the variable is
  // still restored.
  const auto check = [&](const std::string& xdg, const std::string& expected) {
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    const auto runtime = runtimeDir();
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(*runtime, expected);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      // mkdir's mode is filtered by the umask; chmod sets the exact bits.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // Expected values other than the fallback only mark that the folder itself should be returned.
    check(path, c.expected == fallback ? fallback : path);
  }
  if (canChown) {
    SCOPED_TRACE("another user's");
    check(otherUsers, fallback);
  }
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(RuntimeDirTest, UsesXdgRuntimeDir) {
  TempDir dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const auto runtime = runtimeDir();
  // Restored before the assertions, so a failure cannot leave the variable changed for later
  // tests.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(*runtime, dir.path());
}

TEST(EnsurePrivateDirTest, AcceptsOnlyAFolderPrivateToThisUser) {
  TempDir dir;
  const std::string created = dir.file("fresh");
  ASSERT_TRUE(ensurePrivateDir(created));
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensurePrivateDir(created));  // and again, now that it exists

  const struct {
    const char* name;
    // Stricter than runtimeDir(): read access for the group or others is already enough to be
    // refused.
    mode_t mode;
  } openModes[] = {{"open to all", 0777}, {"open to the group", 0750}, {"world-readable", 0704}};
  for (const auto& c : openModes) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto refused = ensurePrivateDir(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), path + " is open to other users");
  }

  const std::string link = dir.file("link");
  // The link points to the folder accepted above, so being a link is the reason for the refusal.
  ASSERT_EQ(::symlink(created.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensurePrivateDir(link));
  testing::writeBytes(dir.file("file"), "");
  EXPECT_FALSE(ensurePrivateDir(dir.file("file")));
  // Missing parent folders are not created; the call fails.
  EXPECT_FALSE(ensurePrivateDir(dir.file("no/such/parent")));
}

}  // namespace
}  // namespace qor::shell
