// QorLauncher.exe as a player's second launch runs it: the running launcher is this suite, which
// holds the launcher's single instance; the program is started as a separate process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace qor::launcher {
namespace {

using testing::readBytes;
using testing::TempDir;

std::string launcherPath() {
  auto self = platform::executablePath();
  return self ? joinPath(dirName(dirName(*self)), "QorLauncher.exe") : std::string();
}

int runLauncher(const std::vector<std::string>& args, const std::string& clientDir) {
  auto wait =
      platform::startProcess(launcherPath(), args, clientDir, {{"VEYL_CLIENT_DIR", clientDir}});
  if (!wait) {
    ADD_FAILURE() << wait.error().message();
    return -1;
  }
  return (*wait)();
}

TEST(LauncherProgram, ASecondLaunchHandsOverAfterItsTraceLineAndEndsWithZero) {
  TempDir dir;
  const std::string client = joinPath(dir.path(), "Veyl Online ção");
  ASSERT_TRUE(makeDirs(client));
  auto running = shell::SingleInstance::acquire(shell::WindowOptions{}.singleInstanceId, {}, "/");
  ASSERT_TRUE(running.ownsSocket()) << "another launcher runs here";
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> handed;
  std::string handedCwd;
  running.listen([&](const std::vector<std::string>& args, const std::string& cwd) {
    std::lock_guard lock(mu);
    handed = args;
    handedCwd = cwd;
    changed.notify_all();
  });

  EXPECT_EQ(runLauncher({"--after-update", "ação"}, client), 0);
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return !handed.empty(); });
    EXPECT_EQ(handed, (std::vector<std::string>{"--after-update", "ação"}));
    EXPECT_EQ(cleanPath(handedCwd), cleanPath(client));
  }
  const std::string log = readBytes(joinPath(client, "QorLauncher.log"));
  EXPECT_NE(log.find(" start exe="), std::string::npos) << log;
  EXPECT_NE(log.find("QorLauncher.exe webviewData="), std::string::npos) << log;
  EXPECT_NE(log.find("/QorLauncher\n"), std::string::npos) << "the web view's data folder: " << log;
}

TEST(LauncherProgram, RefusesWhatItCannotDoAndStartsNothing) {
  TempDir dir;
  for (const char* option : {"--headless", "--help", "--no-such-option"}) {
    EXPECT_EQ(runLauncher({option}, dir.path()), 2) << option;
  }
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(testing::fsPath(dir.file("QorLauncher.log")), error))
      << "nothing started";
}

}  // namespace
}  // namespace qor::launcher
