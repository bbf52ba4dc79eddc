// QorLauncher.exe as a player's second launch runs it: the running launcher is this suite, which
// holds the launcher's single instance; the program is started as a separate process.
// clang-format off
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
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

// The exe copied alone into a folder (as relocation copies it) starts: it needs nothing beside
// it. Wine has no web view runtime, so the start offers the runtime's download page and, refused,
// ends the way every failed window does (the log holds only the fatal line, the message box is
// shown, exit code 1), never a crash.
TEST(LauncherProgram, CopiedAloneWithoutARuntimeItOffersTheRuntimeAndEndsOnTheFatalPath) {
  TempDir dir;
  const std::string installed = joinPath(dir.path(), "Veyl Online ção");
  ASSERT_TRUE(makeDirs(installed));
  std::filesystem::copy_file(testing::fsPath(launcherPath()),
                             testing::fsPath(joinPath(installed, "QorLauncher.exe")));
  auto wait = platform::startProcess(joinPath(installed, "QorLauncher.exe"), {}, installed,
                                     {{"VEYL_CLIENT_DIR", installed}});
  ASSERT_TRUE(wait) << wait.error().message();
  // Where Wine can draw, the offer and then the message box come up and wait: they are answered
  // as a player would, the offer (a task dialog) with its second button, "Não" (never "Sim",
  // which would open a browser).
  auto exited = std::async(std::launch::async, [&] { return (*wait)(); });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (exited.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    if (HWND offer = ::FindWindowW(L"#32770", L"Veyl Online")) {
      ::PostMessageW(offer, TDM_CLICK_BUTTON, 1001, 0);
    }
    if (HWND box = ::FindWindowW(L"#32770", L"Veyl Online Launcher")) {
      ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the launcher did not end";
  EXPECT_EQ(exited.get(), 1);
  const std::string log = readBytes(joinPath(installed, "QorLauncher.log"));
  EXPECT_EQ(log.rfind("fatal: O Microsoft Edge WebView2 Runtime não está instalado neste "
                      "computador. O Veyl Online Launcher precisa da versão ",
                      0),
            0u)
      << log;
  EXPECT_EQ(log.find(" start exe="), std::string::npos) << "the fatal text alone: " << log;
  EXPECT_TRUE(log.ends_with('\n')) << log;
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
