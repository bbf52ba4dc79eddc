// A player's click in the real window: the real QorLauncher opens its window on a virtual
// display under a small window manager (openbox), against the development operator; the test
// waits until the play button shows it is ready, moves the real pointer onto it and presses,
// and sees the operator's demo game start and talk through the launcher's relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "x_pointer.h"

namespace qor::shell::testing {
namespace {

using namespace std::chrono_literals;
using qor::testing::ChildProcess;
using qor::testing::DevServer;
using qor::testing::readBytes;
using qor::testing::TempDir;
using qor::testing::writeBytes;

// Generous: the web view's first start on a busy machine takes a while.
constexpr auto kPatience = 90s;

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kPatience) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// Where the page puts its play button, in the 1100 × 660 window: a point of its face away from
// its label (to read its colour) and its middle (to press it).
constexpr int kPlayFaceX = 730;
constexpr int kPlayFaceY = 585;
constexpr int kPlayMiddleX = 894;
constexpr int kPlayMiddleY = 602;

// The enabled play button is gold; disabled ("Aguarde", "Verificando…") it is nearly black.
bool looksGold(const Rgb& colour) {
  return colour.red > 170 && colour.green > 120 && colour.blue < 130 &&
         colour.red > colour.blue + 60;
}

// The user's folders of the programs this test starts, so nothing lands in the real ones.
std::vector<std::string> ownFolders(const TempDir& home) {
  std::vector<std::string> env;
  for (const char* name :
       {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) {
    const std::string folder = home.file(name);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    env.push_back(std::string(name) + "=" + folder);
  }
  env.push_back("GSETTINGS_BACKEND=memory");
  return env;
}

TEST(PointerInTheWindow, AClickOnJogarStartsTheGameThroughTheRelay) {
  auto x = XSession::open();
  ASSERT_TRUE(x) << "no X display with XTEST";
  TempDir home;
  const auto folders = ownFolders(home);

  ASSERT_FALSE(x->windowManagerRuns()) << "another window manager holds this display";
  ChildProcess manager({QOR_OPENBOX, "--sm-disable"}, folders);
  ASSERT_TRUE(manager.waitFor([&] { return x->windowManagerRuns(); }, kPatience)) << manager.err();

  // The operator's demo client, already in place: the launcher finds nothing to update.
  TempDir client;
  DevServer server("", {}, {"XDG_CACHE_HOME=" + home.file("XDG_CACHE_HOME")});
  std::filesystem::copy(
      server.clientDir, client.path(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  writeBytes(client.file("QorLauncher.dev.json"), nlohmann::json{{"host", "127.0.0.1"},
                                                                 {"login", server.login},
                                                                 {"game", server.game},
                                                                 {"api", server.api}}
                                                      .dump());

  auto env = folders;
  env.push_back("VEYL_CLIENT_DIR=" + client.path());
  ChildProcess launcher({QOR_LAUNCHER}, env);
  std::optional<ScreenRect> window;
  ASSERT_TRUE(launcher.waitFor(
      [&] {
        window = x->windowTitled("Veyl Online");
        return window && window->width == 1100 && window->height == 660;
      },
      kPatience))
      << launcher.err();

  // Ready to play: the update found nothing to do and the server answered.
  std::optional<Rgb> face;
  ASSERT_TRUE(launcher.waitFor(
      [&] {
        window = x->windowTitled("Veyl Online");
        face = window ? x->pixel(window->x + kPlayFaceX, window->y + kPlayFaceY) : std::nullopt;
        return face && looksGold(*face);
      },
      kPatience))
      << "the play button never turned ready; last colour " << (face ? int(face->red) : -1) << ","
      << (face ? int(face->green) : -1) << "," << (face ? int(face->blue) : -1) << "\n"
      << launcher.err();
  EXPECT_FALSE(std::filesystem::exists(client.file("game.log"))) << "the game started unasked";

  x->click(window->x + kPlayMiddleX, window->y + kPlayMiddleY);

  EXPECT_TRUE(eventually([&] {
    return readBytes(client.file("game.log")).find("game server echoed: PLAY") != std::string::npos;
  })) << readBytes(client.file("game.log"))
      << launcher.err();
  const std::string log = readBytes(client.file("game.log"));
  EXPECT_NE(log.find("started with: qor-veyl-launch-0001xz"), std::string::npos) << log;
  // Both connections went through the relay, each opened with the same session key.
  const auto connections = server.get("/dev/connections").json();
  ASSERT_EQ(connections.size(), 2u) << connections.dump();
  EXPECT_EQ(connections[0]["key"], connections[1]["key"]);

  launcher.kill(SIGTERM);
  launcher.wait();
  manager.kill(SIGTERM);
  manager.wait();
}

}  // namespace
}  // namespace qor::shell::testing
