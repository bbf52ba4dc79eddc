// The application's operations end to end on Windows, as the page drives them, through the fake
// shell, against the development operator running natively on loopback. scripts/test-windows
// starts the operator with a published client whose game is the platform suites' argument
// recorder, and names it here through QOR_DEVSERVER_API, QOR_DEVSERVER_LOGIN and
// QOR_DEVSERVER_GAME; without them the suite skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/file_io.h"
#include "base/path.h"
#include "launcher/app.h"
#include "qor/build_settings.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace qor::launcher {
namespace {

using Json = nlohmann::json;
using testing::FakeShell;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

struct Operator {
  std::string api;
  int login = 0;
  int game = 0;
};

std::optional<Operator> fromEnvironment() {
  const char* api = std::getenv("QOR_DEVSERVER_API");
  const char* login = std::getenv("QOR_DEVSERVER_LOGIN");
  const char* game = std::getenv("QOR_DEVSERVER_GAME");
  if (!api || !login || !game || !*api) return std::nullopt;
  return Operator{api, std::atoi(login), std::atoi(game)};
}

// Waits up to 30 s for `ready`.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One bound call as the page makes it: the result as JSON, or the failure's text.
struct Answer {
  bool ok = false;
  Json value;
};
Answer call(App& app, std::string_view operation, const std::string& argument = "") {
  const shell::CallResult result = app.call(operation, argument);
  if (result.kind != shell::CallResult::Kind::Ok) return {false, Json(result.value)};
  return {true, Json::parse(result.value)};
}

// The texts the recorder wrote, each ended by a NUL: the working folder, a variable, the count
// of arguments and the arguments (twice).
std::vector<std::string> recorded(const std::string& path) {
  std::vector<std::string> fields;
  const std::string bytes = readBytes(path);
  std::size_t at = 0;
  for (std::size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
    fields.push_back(bytes.substr(at, end - at));
  }
  return fields;
}

TEST(AppOnWindows, StartupStatusNewsUpdateSettingsAndPlay) {
  const auto server = fromEnvironment();
  if (!server) GTEST_SKIP() << "no development operator named (run through scripts/test-windows)";
  TempDir root;
  // A player's folder with an accent: every path below crosses into Windows as UTF-16.
  const std::string clientDir = joinPath(root.path(), "Jogos de João");
  ASSERT_TRUE(makeDirs(clientDir));
  writeBytes(joinPath(clientDir, "QorLauncher.dev.json"), Json{{"host", "127.0.0.1"},
                                                               {"login", server->login},
                                                               {"game", server->game},
                                                               {"api", server->api}}
                                                              .dump());
  App app(clientDir);
  FakeShell shell;
  app.startup(shell);

  const Answer startup = call(app, "CheckStartup");
  ASSERT_TRUE(startup.ok) << startup.value;
  EXPECT_EQ(startup.value["gameFound"], false);
  EXPECT_EQ(startup.value["error"], "Veyl.exe não encontrado em " + clientDir);

  const Answer status = call(app, "GetStatus");
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["reachable"], true);
  EXPECT_EQ(status.value["name"], "Veyl Online (dev)");

  const Answer news = call(app, "GetNews");
  ASSERT_TRUE(news.ok) << news.value;
  ASSERT_TRUE(news.value.is_array());
  EXPECT_FALSE(news.value.empty());

  const Answer update = call(app, "StartUpdate");
  ASSERT_TRUE(update.ok) << update.value;
  ASSERT_EQ(update.value["ok"], true) << update.value;
  EXPECT_GT(update.value["updated"].get<int>(), 3);
  EXPECT_EQ(call(app, "CheckStartup").value["gameFound"], true);
  EXPECT_EQ(readBytes(joinPath(clientDir, "data/ação.dat")), "accented");
  const Answer again = call(app, "StartUpdate");
  EXPECT_EQ(again.value, (Json{{"ok", true}, {"updated", 0}, {"restarting", false}}));

  Answer settings = call(app, "GetSettings");
  ASSERT_TRUE(settings.ok) << settings.value;
  EXPECT_EQ(settings.value["platform"], "windows");
  settings.value["width"] = 1600;
  settings.value["autoStart"] = true;
  const Answer saved = call(app, "SaveSettings", settings.value.dump());
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string ini = readBytes(joinPath(clientDir, "ZKR_Launcher.ini"));
  EXPECT_NE(ini.find("SCREEN_WIDTH=1600\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("AUTO_START=1\r\n"), std::string::npos) << ini;
  EXPECT_EQ(call(app, "GetSettings").value["width"], 1600);

  // The game is the recorder: started through the Windows shell in the client folder with the
  // launch token as its one argument, it writes what it got there.
  const std::string record = joinPath(clientDir, "argv-record.bin");
  const Answer played = call(app, "Play");
  ASSERT_TRUE(played.ok) << played.value;
  EXPECT_EQ(played.value, (Json{{"banned", false}, {"message", ""}}));
  ASSERT_TRUE(eventually([&] { return recorded(record).size() >= 4; })) << "the game never ran";
  const auto fields = recorded(record);
  EXPECT_EQ(fields[2], "1");
  EXPECT_EQ(fields[3], std::string(build::kLaunchToken));
  const std::string serverIni = readBytes(joinPath(clientDir, "Server.ini"));
  EXPECT_NE(serverIni.find("IP_0=127.0.0.1\r\n"), std::string::npos) << serverIni;
  // The recorder ends at once: the game is over and the page hears it.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [event, payload] : shell.events()) {
      if (event == "game:state" && Json::parse(payload).value("running", true) == false) {
        return true;
      }
    }
    return false;
  }));
  app.shutdown();
}

}  // namespace
}  // namespace qor::launcher
