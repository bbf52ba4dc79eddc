#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

constexpr const char* kId = "c7f1f5a2-qor-test";

// What the running instance's handler received, waited for from the test's thread.
class Received {
 public:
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
    if (!changed_.wait_for(lock, 30s, [&] { return launches_.size() > n; })) return std::nullopt;
    return launches_[n];
  }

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
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The instance may stop reading early: no SIGPIPE for the test.
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buffer[64];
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

TEST_F(SingleInstanceTest, ReplacesWhatAnInstanceThatHasGoneLeftBehind) {
  const struct {
    const char* name;
    void (*leave)(const std::string& path);
  } cases[] = {
      {"a socket nobody listens on",
       [](const std::string& path) {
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
  std::vector<SingleInstance> primaries;
  int handedOver = 0;
  {
    std::vector<std::jthread> launches;
    for (int i = 0; i < kLaunches; ++i) {
      launches.emplace_back([&] {
        auto instance = SingleInstance::acquire(kId, {"race"}, "/");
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
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_TRUE(primaries[0].ownsSocket());
  EXPECT_EQ(handedOver, kLaunches - 1);
  EXPECT_TRUE(received.launch(kLaunches - 2));
}

TEST_F(SingleInstanceTest, RefusesMalformedAndOversizedHandOversAndKeepsListening) {
  auto first = SingleInstance::acquire(kId, {}, "/");
  ASSERT_TRUE(first.ownsSocket());
  Received received;
  first.listen(received.handler());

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
  EXPECT_EQ(rawLaunch(R"({"args":["a"],"cwd":"/c"})"), "ok\n");
  const auto launch = received.launch(0);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->second, "/c");
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(SingleInstanceTest, RunsAnywayWhenTheSocketCannotBeMade) {
  ::setenv("XDG_RUNTIME_DIR", runtime_.file("missing").c_str(), 1);
  auto instance = SingleInstance::acquire(kId, {}, "/");
  EXPECT_EQ(instance.role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(instance.ownsSocket());
  instance.listen([](const auto&, const auto&) {});  // nothing to listen on: no effect
}

TEST(RuntimeDirTest, UsesXdgRuntimeDir) {
  TempDir dir;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const auto runtime = runtimeDir();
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
  ASSERT_EQ(::symlink(created.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ensurePrivateDir(link));
  testing::writeBytes(dir.file("file"), "");
  EXPECT_FALSE(ensurePrivateDir(dir.file("file")));
  EXPECT_FALSE(ensurePrivateDir(dir.file("no/such/parent")));
}

}  // namespace
}  // namespace qor::shell
