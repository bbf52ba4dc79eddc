// The real QorLauncher and the window shell: a second launch brings the running window back,
// the launcher opens its window when a display exists and runs headless when none does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_shell.h"
#include "shell/single_instance.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "window_driver.h"
#include "x_windows.h"

namespace qor::shell::testing {
namespace {

using qor::testing::ChildProcess;
using qor::testing::readBytes;
using qor::testing::TempDir;

// The same 90 seconds that bound the GTK waits, converted without loss to 90,000 ms.
constexpr std::chrono::milliseconds kChildGuard = kHangGuard;

// Gives an empty string when getcwd fails, for example because the path does not fit in the 4096
// bytes.
std::string workingDir() {
  std::vector<char> cwd(4096);
  return ::getcwd(cwd.data(), cwd.size()) != nullptr ? std::string(cwd.data()) : std::string();
}

// A launcher process of its own: its client folder, and, unless it is to meet this test's
// instance, its own runtime folder.
std::vector<std::string> launcherEnv(const TempDir& dir, bool ownRuntimeDir,
                                     std::vector<std::string> more = {}) {
  std::filesystem::create_directories(dir.file("client"));
  more.push_back("VEYL_CLIENT_DIR=" + dir.file("client"));
  if (ownRuntimeDir) {
    std::filesystem::create_directory(dir.file("run"));
    // Owner-only access, as the XDG rules require of a runtime folder.
    std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
    more.push_back("XDG_RUNTIME_DIR=" + dir.file("run"));
  }
  return more;
}

TEST(LauncherWindow, ASecondLaunchHandsOverAndBringsTheWindowBack) {
  FakeApp app;
  TempDir dir;
  // The test itself plays the running launcher, so it must hold the default instance id before the
  // child starts; the child shares the runtime folder set by useTestHome.
  auto instance = SingleInstance::acquire(WindowOptions{}.singleInstanceId, {}, workingDir());
  ASSERT_EQ(instance.role(), SingleInstance::Role::Primary);
  ASSERT_TRUE(instance.ownsSocket());
  // FakeApp records the arguments and folder, then un-minimises and shows the window; its shell()
  // waits until the start-up hook has run.
  instance.listen([&app](const std::vector<std::string>& args, const std::string& cwd) {
    app.onSecondInstance(args, cwd);
  });

  // A separate thread, because runGtk below holds the test's own thread until quit() is called.
  std::jthread driver([&] {
    ASSERT_TRUE(untilGtk([] {
      GtkWindow* window = mainWindow();
      return window != nullptr && gtk_window_is_active(window);
    })) << "the window never took the focus";
    // Another window takes the focus away, as the user's other programs would.
    onGtk([] {
      GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(other), "Other");
      gtk_widget_show(other);
      gtk_window_present(GTK_WINDOW(other));
      // onGtk carries the result in an optional, which cannot hold void, so the task has to return
      // something.
      return true;
    });
    // Without this the later focus check could pass even if the second launch did nothing.
    ASSERT_TRUE(untilGtk([] { return !gtk_window_is_active(mainWindow()); }));

    ChildProcess later({QOR_LAUNCHER, "primeiro", "dois argumentos"},
                       launcherEnv(dir, /*ownRuntimeDir=*/false));
    ASSERT_TRUE(later.waitFor([&] { return !later.running(); }, kChildGuard));
    const auto finished = later.finish();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_EQ(finished.out, "") << "the later launch opened a shell of its own";

    // The hand-over arrives on its own time, so the child's exit does not prove it was recorded.
    // The count rises in the same locked update that stores the arguments and folder.
    ASSERT_TRUE(app.signal.waitFor([&] { return app.secondLaunches == 1; }));
    EXPECT_EQ(app.secondArgs, (std::vector<std::string>{"primeiro", "dois argumentos"}));
    EXPECT_EQ(app.secondCwd, workingDir());
    EXPECT_TRUE(untilGtk([] { return gtk_window_is_active(mainWindow()); }))
        << "the window did not come back to the front";
    // The later launch wrote its own start trace, and nothing else, before it ended.
    const std::string trace = readBytes(dir.file("client/QorLauncher.log"));
    EXPECT_NE(trace.find(" start exe="), std::string::npos) << trace;
    EXPECT_EQ(trace.find("INFO"), std::string::npos) << trace;

    onGtk([] {
      // Looked up again by title, so no window pointer is kept between tasks; null means it is
      // already gone.
      if (GtkWindow* other = findToplevel(GTK_TYPE_WINDOW, "Other")) {
        gtk_widget_destroy(GTK_WIDGET(other));
      }
      return true;
    });
    // Comes last: once the loop ends, queued GTK tasks no longer run.
    app.shell().quit();
  });
  WindowOptions window;
  window.webviewDataDir = dir.file("webview");
  const auto ran = runGtk(app, window, GtkOptions{}, nullptr);
  driver.join();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(app.shutDown);
}

TEST(LauncherWindow, OpensItsWindowWhenADisplayExists) {
  TempDir dir;
  // A window left from an earlier test would satisfy the wait below at once.
  ASSERT_TRUE(xWindowsTitled("Veyl Online").empty());
  ChildProcess launcher({QOR_LAUNCHER}, launcherEnv(dir, /*ownRuntimeDir=*/true));
  // EXPECT, so that a failure still reaches the kill and wait at the end.
  EXPECT_TRUE(launcher.waitFor([] { return !xWindowsTitled("Veyl Online").empty(); }, kChildGuard))
      << launcher.err();
  // The whole list is compared, so a second window with this title fails as well as a wrong size.
  EXPECT_EQ(xWindowsTitled("Veyl Online"), (std::vector<std::pair<int, int>>{{1100, 660}}));
  EXPECT_EQ(launcher.out(), "") << "a window shell announces nothing";
  launcher.kill(SIGTERM);
  launcher.wait();
}

// With no window, the launcher announces its local address as a JSON object on standard output and
// explains itself on standard error.
TEST(LauncherWindow, RunsHeadlessWithoutADisplay) {
  TempDir dir;
  ChildProcess launcher({QOR_LAUNCHER},
                        launcherEnv(dir, /*ownRuntimeDir=*/true, {"DISPLAY", "WAYLAND_DISPLAY"}));
  // Waits for the newline, so that a half-written line is not parsed.
  ASSERT_TRUE(
      launcher.waitFor([&] { return launcher.out().find('\n') != std::string::npos; }, kChildGuard))
      << launcher.err();
  // Parsing without exceptions gives a discarded value on bad input, which the is_object check
  // then turns into a failure. Extra text after the object would count as bad input too.
  const auto announced = nlohmann::json::parse(launcher.out(), nullptr, false);
  ASSERT_TRUE(announced.is_object()) << launcher.out();
  EXPECT_TRUE(announced.value("url", "").starts_with("http://127.0.0.1:")) << launcher.out();
  EXPECT_NE(launcher.err().find("QorLauncher: no display; running headless"), std::string::npos)
      << launcher.err();
  launcher.kill(SIGTERM);
  launcher.wait();
}

}  // namespace
}  // namespace qor::shell::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must precede the display check and the tests, so that GTK, the instance lock and child
  // launchers see the test's own folders.
  qor::shell::testing::useTestHome();
  // Fails the whole run instead of skipping, even though the headless test alone needs no display.
  if (!qor::shell::displayAvailable()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
