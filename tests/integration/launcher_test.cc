// The real launcher, headless, driven over its HTTP bridge exactly as the page drives it,
// against the development operator (qor-devserver) on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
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

// Waits until `done` holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Points a client folder at a development operator.
void useServer(const std::string& clientDir, const DevServer& server) {
  writeBytes(clientDir + "/QorLauncher.dev.json", Json{{"host", "127.0.0.1"},
                                                       {"login", server.login},
                                                       {"game", server.game},
                                                       {"api", server.api}}
                                                      .dump());
}

struct Event {
  std::string name;
  Json data;
};

// One headless launcher process and a page's view of it: bridge calls and the event stream.
class Launcher {
 public:
  // Runs `exe` with "--headless" and `args`; `clientDir` empty leaves the client folder to the
  // executable's own folder. Every launcher of a test shares `runtimeDir` (the single-instance
  // lock lives there). `workingDir` empty keeps the test's working folder.
  Launcher(const std::string& exe, const std::string& clientDir, const std::string& runtimeDir,
           std::vector<std::string> args = {}, const std::string& workingDir = "") {
    std::vector<std::string> argv = {exe, "--headless"};
    if (!workingDir.empty()) {
      argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", workingDir, exe, "--headless"};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtimeDir};
    env.push_back(clientDir.empty() ? "VEYL_CLIENT_DIR" : "VEYL_CLIENT_DIR=" + clientDir);
    process_ = std::make_unique<ChildProcess>(argv, env);
    const Json line = Json::parse(testing::awaitFirstLine(*process_, "QorLauncher"));
    url = line.at("url").get<std::string>();
    token = line.at("token").get<std::string>();
    events_ = std::jthread([this](std::stop_token stop) { follow(stop); });
    EXPECT_TRUE(eventually([this] { return streaming_.load(); })) << "no event stream";
  }

  ~Launcher() {
    events_.request_stop();
    if (events_.joinable()) events_.join();
    if (process_->running()) {
      process_->kill(SIGTERM);
      process_->wait();
    }
  }

  // Starts a bridge call whose answer nobody waits for (the launcher may end before it).
  std::jthread callInBackground(const std::string& operation) {
    return std::jthread([url = url, token = token, operation] {
      HttpClient http;
      (void)http.post({url + "bridge/call/" + operation, {{"X-Qor-Token", token}}}, "", {},
                      HttpHandler{});
    });
  }

  // One bridge call; the answer's envelope ({"ok":…,"result"|"error":…}).
  Json call(const std::string& operation, const std::string& argument = "") {
    HttpClient http;
    std::string body;
    const HttpHandler handler{nullptr, [&](std::string_view chunk) -> Status {
                                body += chunk;
                                return {};
                              }};
    auto answer = http.post({url + "bridge/call/" + operation, {{"X-Qor-Token", token}}}, argument,
                            {}, handler);
    if (!answer) throw std::runtime_error(operation + ": " + answer.error().message());
    if (answer->status != 200) return Json{{"status", answer->status}};
    return Json::parse(body);
  }

  // The result of a call that must succeed.
  Json result(const std::string& operation, const std::string& argument = "") {
    const Json envelope = call(operation, argument);
    EXPECT_EQ(envelope.value("ok", false), true) << operation << ": " << envelope.dump();
    return envelope.value("result", Json());
  }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_seen_;
  }
  bool sawEvent(const std::string& name, const Json& data) {
    for (const Event& e : events()) {
      if (e.name == name && e.data == data) return true;
    }
    return false;
  }

  ChildProcess& process() { return *process_; }
  std::string stdoutText() const { return process_->out(); }
  std::string stderrText() const { return process_->err(); }

  std::string url;
  std::string token;

 private:
  // Reads the Server-Sent Events stream until stopped.
  void follow(std::stop_token stop) {
    HttpClient http;
    std::string pending;
    HttpHandler handler;
    handler.onResponse = [this](const HttpResponse&) -> Status {
      streaming_ = true;
      return {};
    };
    handler.onBody = [&](std::string_view chunk) -> Status {
      pending += chunk;
      for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
        parseEvent(pending.substr(0, end));
        pending.erase(0, end + 2);
      }
      return {};
    };
    (void)http.get({url + "bridge/events?token=" + token, {}}, stop, handler);
  }

  void parseEvent(const std::string& block) {
    Event event;
    std::size_t at = 0;
    while (at < block.size()) {
      const auto end = std::min(block.find('\n', at), block.size());
      const std::string line = block.substr(at, end - at);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = Json::parse(line.substr(6));
      at = end + 1;
    }
    if (event.name.empty()) return;  // a keep-alive comment
    std::lock_guard lock(mu_);
    events_seen_.push_back(std::move(event));
  }

  std::unique_ptr<ChildProcess> process_;
  std::mutex mu_;
  std::vector<Event> events_seen_;
  std::atomic<bool> streaming_ = false;
  std::jthread events_;
};

// The launcher that took over from `launcher` (a restart or an installed copy), which shares
// its stdout: waits for its announcement (the second line), asks it for CheckStartup and closes
// it. Null when it never announced itself.
Json successorStartup(Launcher& launcher) {
  const bool announced = eventually([&] {
    const std::string out = launcher.stdoutText();
    return std::count(out.begin(), out.end(), '\n') >= 2;
  });
  EXPECT_TRUE(announced) << "the next launcher announces itself";
  if (!announced) return nullptr;
  const std::string out = launcher.stdoutText();
  const Json line = Json::parse(out.substr(out.find('\n') + 1));
  HttpClient http;
  std::string body;
  const HttpHandler collect{nullptr, [&](std::string_view chunk) -> Status {
                              body += chunk;
                              return {};
                            }};
  const std::string base = line["url"].get<std::string>();
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"X-Qor-Token", line["token"].get<std::string>()}};
  const auto answered = http.post({base + "bridge/call/CheckStartup", auth}, "", {}, collect);
  EXPECT_TRUE(answered) << answered.error().message();
  (void)http.post(HttpRequest{base + "bridge/call/Close", auth}, "", {}, HttpHandler{});
  if (!answered) return nullptr;
  return Json::parse(body)["result"];
}

// Writes a file the launcher may run (the game, a launcher copy).
void writeExecutable(const std::string& path, const std::string& content) {
  writeBytes(path, content);
  ::chmod(path.c_str(), 0755);
}

// A small game client as the operator publishes it.
void writePublishedClient(const TempDir& dir) {
  writeExecutable(dir.file("Veyl.exe"), "#!/bin/sh\nsleep 1\n");
  writeBytes(dir.file("Veyl_usa.ini"), "[GAME]\r\nExec=Veyl\r\n");
  writeBytes(dir.file("Server.ini"),
             "[LOGIN_SERVER]\r\nCOUNT=2\r\nIP_0=10.0.0.1\r\nPort_0=15000\r\nIP_1=10.0.0.2\r\n"
             "Port_1=15001\r\n");
  std::filesystem::create_directories(dir.file("data"));
  writeBytes(dir.file("data/map 01.dat"), std::string(200'000, 'm'));
  writeBytes(dir.file("data/items#2.pak"), "items");
  writeBytes(dir.file("data/empty.dat"), "");
}

// A published client that carries a newer launcher (the same program with a few more bytes), and
// a client folder that holds the launcher of today. Returns the newer launcher's bytes.
std::string publishNewerLauncher(const TempDir& published, const TempDir& client) {
  writePublishedClient(published);
  const std::string program = readBytes(QOR_LAUNCHER);
  const std::string newer = program + "\n# newer build\n";
  writeExecutable(published.file("QorLauncher"), newer);
  writeExecutable(client.file("QorLauncher"), program);
  return newer;
}

// A published client served by a development operator, and an empty folder for the launcher.
struct Rig {
  TempDir runtime;
  TempDir published;
  TempDir client;
  DevServer server;
  explicit Rig(std::vector<std::string> scenarios = {})
      : server((writePublishedClient(published), published.path()), std::move(scenarios)) {
    ::chmod(runtime.path().c_str(), 0700);
    useServer(client.path(), server);
  }
  std::unique_ptr<Launcher> launch(std::vector<std::string> args = {}) {
    return std::make_unique<Launcher>(QOR_LAUNCHER, client.path(), runtime.path(), std::move(args));
  }
};

// A published client with a 4 MiB file that the operator sends at 256 KiB/s: an update that
// runs for about 16 s, long enough to act on while it runs.
struct SlowRig {
  TempDir runtime;
  TempDir published;
  TempDir client;
  const std::string large = std::string(4u << 20, 'L');
  DevServer server;
  SlowRig()
      : server((writePublishedClient(published),
                writeBytes(published.file("data/large.pak"), large), published.path()),
               {"slow"}) {
    ::chmod(runtime.path().c_str(), 0700);
    useServer(client.path(), server);
  }
};

TEST(Launcher, BridgeContract) {
  Rig rig;
  auto launcher = rig.launch();
  HttpClient http;
  auto noToken =
      http.post(HttpRequest{launcher->url + "bridge/call/CheckStartup", {}}, "", {}, HttpHandler{});
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 403);
  EXPECT_EQ(launcher->call("NoSuchOperation"), (Json{{"status", 404}}));
  EXPECT_EQ(launcher->call("SaveSettings", R"({"width":"wide"})"),
            (Json{{"ok", false},
                  {"error", "error parsing arguments: json: \"width\" must be an integer"}}));
  auto page = http.getBody({launcher->url, {}}, {}, 1 << 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first.status, 200);
  EXPECT_NE(page->second.find("<html"), std::string::npos);
}

TEST(Launcher, StartupStatusAndNewsOfAnEmptyFolder) {
  Rig rig;
  auto launcher = rig.launch();
  const Json startup = launcher->result("CheckStartup");
  EXPECT_EQ(startup["gameFound"], false);
  EXPECT_EQ(startup["error"], "Veyl.exe não encontrado em " + rig.client.path());
  EXPECT_EQ(startup["installDir"], rig.client.path())
      << "the launcher's own files are not foreign content";
  EXPECT_EQ(startup["installPending"], false);
  EXPECT_EQ(startup["launcherVersion"], "1.0.0");

  const Json status = launcher->result("GetStatus");
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["name"], "Veyl Online (dev)");
  EXPECT_FALSE(status.contains("error"));
  EXPECT_FALSE(status.contains("bonus"));

  const Json news = launcher->result("GetNews");
  ASSERT_TRUE(news.is_array());
  EXPECT_FALSE(news.empty());
  EXPECT_TRUE(news[0].contains("date"));
  EXPECT_TRUE(readBytes(rig.client.file("QorLauncher.log")).find(" start exe=") !=
              std::string::npos);
}

TEST(Launcher, ServerTroubleReachesThePageAsData) {
  {
    Rig rig({"login-offline", "news-204"});
    auto launcher = rig.launch();
    const Json status = launcher->result("GetStatus");
    EXPECT_EQ(status["reachable"], false);
    EXPECT_EQ(status["error"], "Servidor de login indisponível");
    const Json news = launcher->call("GetNews");
    EXPECT_EQ(news["ok"], false);
    EXPECT_EQ(news["error"], rig.server.api + "/api/news?limit=8: 204 No Content");
  }
  {
    Rig rig({"status-500", "news-null", "bonus"});
    auto launcher = rig.launch();
    const Json status = launcher->result("GetStatus");
    EXPECT_EQ(status["reachable"], true);
    EXPECT_EQ(status["name"], "");
    EXPECT_FALSE(status.contains("error"));
    EXPECT_TRUE(launcher->result("GetNews").is_null());
  }
  {
    Rig rig({"news-bad-date", "manifest-503"});
    auto launcher = rig.launch();
    EXPECT_EQ(launcher->call("GetNews")["ok"], false);
    const Json update = launcher->result("StartUpdate");
    EXPECT_EQ(update["ok"], false);
    EXPECT_EQ(update["code"], "offline");
  }
}

TEST(Launcher, UpdateInstallsTheClientAndThePlayerCanPlay) {
  Rig rig;
  auto launcher = rig.launch();
  const Json update = launcher->result("StartUpdate");
  ASSERT_EQ(update["ok"], true) << update.dump();
  EXPECT_GT(update["updated"].get<int>(), 3);
  EXPECT_FALSE(update.contains("code"));
  bool downloading = false;
  for (const Event& e : launcher->events()) {
    if (e.name == "patch:progress" && e.data["phase"] == "downloading") downloading = true;
  }
  EXPECT_TRUE(downloading);
  EXPECT_TRUE(eventually([&] {
    auto events = launcher->events();
    return !events.empty() && events.back().data.value("phase", "") == "done";
  }));
  EXPECT_EQ(launcher->result("CheckStartup")["gameFound"], true);

  const Json again = launcher->result("StartUpdate");
  EXPECT_EQ(again, (Json{{"ok", true}, {"updated", 0}, {"restarting", false}}));

  const Json played = launcher->result("Play");
  EXPECT_EQ(played, (Json{{"banned", false}, {"message", ""}}));
  EXPECT_TRUE(eventually([&] {
    return launcher->sawEvent("game:state", Json{{"running", true}, {"tunnel", true}});
  }));
  EXPECT_TRUE(launcher->sawEvent("shell:window", Json{{"state", "minimized"}}));
  const std::string serverIni = readBytes(rig.client.file("Server.ini"));
  EXPECT_NE(serverIni.find("IP_0=127.0.0.1\r\n"), std::string::npos) << serverIni;
  EXPECT_EQ(serverIni.find("IP_1="), std::string::npos) << serverIni;
  EXPECT_EQ(launcher->result("StartUpdate")["code"], "locked");
  EXPECT_EQ(launcher->call("Play")["error"], "O jogo já está aberto.");
}

// The patch files `server` answered, as its log shows them ("<escaped path> <status>").
std::vector<std::string> filesServed(const DevServer& server) {
  std::vector<std::string> served;
  std::istringstream log(server.log());
  for (std::string line; std::getline(log, line);) {
    const std::string request = "api: GET /api/patch/files/";
    if (const auto at = line.find(request); at != std::string::npos) {
      served.push_back(line.substr(at + request.size()));
    }
  }
  return served;
}

TEST(Launcher, TheDevelopmentFilesMirrorsServeTheFiles) {
  Rig rig;
  DevServer mirror(rig.published.path(), {});
  writeBytes(rig.client.file("QorLauncher.dev.json"), Json{{"host", "127.0.0.1"},
                                                           {"login", rig.server.login},
                                                           {"game", rig.server.game},
                                                           {"api", rig.server.api},
                                                           {"mirrors", {mirror.api}}}
                                                          .dump());
  auto launcher = rig.launch();
  const Json update = launcher->result("StartUpdate");
  ASSERT_EQ(update["ok"], true) << update.dump();
  const int updated = update["updated"].get<int>();
  EXPECT_GT(updated, 3);
  EXPECT_TRUE(eventually([&] { return filesServed(mirror).size() == std::size_t(updated); }))
      << mirror.log();
  EXPECT_TRUE(filesServed(rig.server).empty()) << rig.server.log();
  EXPECT_NE(rig.server.log().find("api: GET /api/patch/manifest "), std::string::npos);
  EXPECT_EQ(mirror.log().find("/api/patch/manifest"), std::string::npos) << mirror.log();
  EXPECT_EQ(readBytes(rig.client.file("data/items#2.pak")), "items");
}

TEST(Launcher, FailedUpdatesCarryTheirCode) {
  Rig rig({"corrupt-file"});
  auto launcher = rig.launch();
  const Json update = launcher->result("StartUpdate");
  EXPECT_EQ(update["ok"], false);
  EXPECT_EQ(update["code"], "checksum");
  EXPECT_GT(update["updated"].get<int>(), 0) << "the other files stay in place";
}

TEST(Launcher, SessionAnswersAtPlay) {
  struct Case {
    const char* scenario;
    Json answer;
  };
  const Case cases[] = {
      {"ban-perm", Json{{"ok", true},
                        {"result",
                         {{"banned", true},
                          {"message",
                           "Este computador está banido permanentemente. Motivo: Uso de "
                           "programas ilegais."}}}}},
      {"rate-limit", Json{{"ok", false}, {"error", "Muitas tentativas, aguarde um minuto."}}},
      {"bad-key",
       Json{{"ok", false}, {"error", "não foi possível falar com o servidor: resposta inválida"}}},
  };
  for (const Case& c : cases) {
    Rig rig({c.scenario});
    writeExecutable(rig.client.file("Veyl.exe"), "#!/bin/sh\nexit 0\n");
    auto launcher = rig.launch();
    EXPECT_EQ(launcher->call("Play"), c.answer) << c.scenario;
    EXPECT_FALSE(std::filesystem::exists(rig.client.file("Server.ini"))) << c.scenario;
  }
}

TEST(Launcher, SettingsKeepEveryForeignLine) {
  Rig rig;
  const std::string original =
      "; graphics, tuned by hand\r\n[GRAPHIC]\r\nSCREEN_WIDTH=1600\r\n  Custom Key = x \r\n\r\n"
      "[Mods]\r\nenabled=1\r\n";
  writeBytes(rig.client.file("ZKR_Launcher.ini"), original);
  auto launcher = rig.launch();
  Json settings = launcher->result("GetSettings");
  EXPECT_EQ(settings["width"], 1600);
  EXPECT_EQ(settings["platform"], "linux");
  EXPECT_TRUE(settings["protonOptions"].is_null());
  EXPECT_EQ(launcher->result("SaveSettings", settings.dump()), Json());
  const std::string saved = readBytes(rig.client.file("ZKR_Launcher.ini"));
  EXPECT_TRUE(
      saved.starts_with("; graphics, tuned by hand\r\n[GRAPHIC]\r\nSCREEN_WIDTH=1600\r\n"
                        "  Custom Key = x \r\nSCREEN_HEIGHT=720\r\n"))
      << saved;
  EXPECT_NE(saved.find("\r\n\r\n[Mods]\r\nenabled=1\r\n[Veyl Online]\r\nAUTO_START=0\r\n"),
            std::string::npos)
      << saved;
}

TEST(Launcher, CloseAsksWhileAGameIsBusy) {
  for (const char* answer : {"Não", "Sim"}) {
    Rig rig;
    writeExecutable(rig.client.file("Veyl.exe"), "#!/bin/sh\nsleep 5\n");
    auto launcher = rig.launch({"--answer", answer});
    ASSERT_EQ(launcher->result("Play")["banned"], false);
    EXPECT_EQ(launcher->result("Close"), Json());
    if (std::string(answer) == "Sim") {
      EXPECT_TRUE(eventually([&] { return !launcher->process().running(); }, 5s));
      EXPECT_EQ(launcher->process().wait(), 0);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(launcher->process().running());
    }
  }
  // Without a game nothing is asked and the launcher ends.
  Rig rig;
  auto launcher = rig.launch({"--answer", "Não"});
  (void)launcher->call("Close");
  EXPECT_TRUE(eventually([&] { return !launcher->process().running(); }, 5s));
}

TEST(Launcher, ASecondLaunchHandsOverToTheFirst) {
  Rig rig;
  auto first = rig.launch();
  ChildProcess second(
      {QOR_LAUNCHER, "--headless", "--after-update"},
      {"XDG_RUNTIME_DIR=" + rig.runtime.path(), "VEYL_CLIENT_DIR=" + rig.client.path()});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.out(), "") << "no second bridge";
  EXPECT_TRUE(eventually([&] {
    return first->sawEvent("shell:window", Json{{"state", "normal"}});
  }));
}

TEST(Launcher, ASelfUpdateRestartsTheLauncher) {
  Rig rig;
  TempDir published, client;
  const std::string newer = publishNewerLauncher(published, client);
  DevServer server(published.path(), {});
  useServer(client.path(), server);

  Launcher launcher(client.file("QorLauncher"), "", rig.runtime.path());
  const Json update = launcher.result("StartUpdate");
  EXPECT_EQ(update, (Json{{"ok", true}, {"updated", 1}, {"restarting", true}}));
  EXPECT_TRUE(eventually([&] { return !launcher.process().running(); }, 5s));
  EXPECT_EQ(launcher.process().wait(), 0);
  EXPECT_EQ(readBytes(client.file("QorLauncher")), newer);
  // The new launcher starts after its 1.5 s wait, deletes the old copy and announces itself.
  EXPECT_TRUE(eventually([&] {
    const std::string out = launcher.stdoutText();
    return std::count(out.begin(), out.end(), '\n') >= 2 &&
           !std::filesystem::exists(client.file("QorLauncher.old"));
  }));
  const std::string log = readBytes(client.file("QorLauncher.log"));
  std::size_t starts = 0;
  for (auto at = log.find(" start exe="); at != std::string::npos;
       at = log.find(" start exe=", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << log;
  const std::string second = launcher.stdoutText().substr(launcher.stdoutText().find('\n') + 1);
  const Json line = Json::parse(second.substr(0, second.find('\n')));
  HttpClient http;
  auto quit = http.post(HttpRequest{line["url"].get<std::string>() + "bridge/call/Close",
                                    {{"X-Qor-Token", line["token"].get<std::string>()}}},
                        "", {}, HttpHandler{});
  EXPECT_TRUE(quit);
}

TEST(Launcher, ARelativeClientFolderStillRestartsTheLauncherAfterASelfUpdate) {
  TempDir runtime, published, client;
  ::chmod(runtime.path().c_str(), 0700);
  publishNewerLauncher(published, client);
  DevServer server(published.path(), {});
  writeExecutable(client.file("Veyl.exe"), "#!/bin/sh\npwd > started.txt\n");
  useServer(client.path(), server);

  // Started from the client folder's parent with the folder named relative to it.
  const std::string parent = std::filesystem::path(client.path()).parent_path();
  const std::string relative = "./" + std::filesystem::path(client.path()).filename().string();
  Launcher launcher(client.file("QorLauncher"), relative, runtime.path(), {}, parent);
  EXPECT_EQ(launcher.result("CheckStartup")["clientDir"], client.path());
  EXPECT_EQ(launcher.result("Play"), (Json{{"banned", false}, {"message", ""}}));
  EXPECT_TRUE(
      eventually([&] { return readBytes(client.file("started.txt")) == client.path() + "\n"; }));
  EXPECT_TRUE(eventually([&] {
    return launcher.sawEvent("game:state", Json{{"running", false}, {"tunnel", true}});
  }));

  const Json update = launcher.result("StartUpdate");
  EXPECT_EQ(update["restarting"], true) << update.dump();
  EXPECT_TRUE(eventually([&] { return !launcher.process().running(); }, 5s));
  const Json startup = successorStartup(launcher);
  EXPECT_EQ(startup["clientDir"], client.path()) << "the restarted launcher keeps the folder";
}

TEST(Launcher, QuittingDuringAnUpdateKeepsWhatItDownloaded) {
  SlowRig rig;
  auto& [runtime, published, client, large, server] = rig;
  // A large client's index, left by an earlier run: saving it takes a moment.
  std::string earlier = "{";
  for (int file = 0; file < 60'000; ++file) {
    earlier += (file == 0 ? "\"" : ",\"") + std::string("old/") + std::to_string(file) +
               R"(.dat":{"size":1,"mod":1700000000000000000,"sha256":")" + std::string(64, 'a') +
               "\"}";
  }
  std::filesystem::create_directory(client.file("userdata"));
  writeBytes(client.file("userdata/patch-index.json"), earlier + "}");
  Launcher launcher(QOR_LAUNCHER, client.path(), runtime.path());

  auto update = launcher.callInBackground("StartUpdate");
  // Every file but the large one is in place; the large one takes many seconds at this pace.
  ASSERT_TRUE(eventually([&] {
    for (const Event& e : launcher.events()) {
      if (e.name == "patch:progress" && e.data["phase"] == "downloading" &&
          e.data["filesDone"].get<int>() + 1 == e.data["files"].get<int>()) {
        return true;
      }
    }
    return false;
  }));
  auto close = launcher.callInBackground("Close");
  ASSERT_TRUE(eventually([&] { return !launcher.process().running(); }, 10s));
  EXPECT_EQ(launcher.process().wait(), 0) << launcher.stderrText();

  const std::string index = readBytes(client.file("userdata/patch-index.json"));
  ASSERT_TRUE(Json::accept(index)) << "the index was saved whole; " << index.size() << " bytes";
  const Json entries = Json::parse(index);
  EXPECT_TRUE(entries.contains("data/map 01.dat")) << "the run's work is in the index";
  EXPECT_TRUE(entries.contains("Veyl.exe"));
  EXPECT_TRUE(entries.contains("old/59999.dat")) << "and the earlier runs' as well";
  EXPECT_FALSE(entries.contains("data/large.pak"));
  for (const auto& entry : std::filesystem::directory_iterator(client.file("userdata"))) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The player pauses an update: the run ends at once with its own code, the partial file stays,
// and the next update goes on from where the first one stopped.
TEST(Launcher, ACanceledUpdateKeepsItsPartialFileAndTheNextOneResumesIt) {
  SlowRig rig;
  auto& [runtime, published, client, large, server] = rig;
  Launcher launcher(QOR_LAUNCHER, client.path(), runtime.path());

  EXPECT_EQ(launcher.result("CancelUpdate"), Json()) << "nothing to cancel is no failure";
  Json first;
  std::jthread update([&] { first = launcher.call("StartUpdate"); });
  const std::string partial = client.file("data/large.pak.qorpart");
  ASSERT_TRUE(eventually([&] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(partial, missing);
    return !missing && size >= 256u << 10;
  }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.result("CancelUpdate"), Json());
  update.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a pause ends the run at once";
  EXPECT_EQ(first["result"]["ok"], false) << first.dump();
  EXPECT_EQ(first["result"]["code"], "canceled") << first.dump();
  EXPECT_EQ(first["result"]["error"], "canceled") << first.dump();
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);

  const Json second = launcher.result("StartUpdate");
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(readBytes(client.file("data/large.pak")), large);
  // The server logs a request once its answer is sent, which may be just after the run ends.
  const std::string resumed =
      "GET /api/patch/files/data/large.pak 206 bytes=" + std::to_string(kept) + "-";
  EXPECT_TRUE(eventually([&] { return server.log().find(resumed) != std::string::npos; }, 5s))
      << server.log();
}

// The size of a file, 0 while it does not exist.
std::uintmax_t sizeOf(const std::string& path) {
  std::error_code missing;
  const auto size = std::filesystem::file_size(path, missing);
  return missing ? 0 : size;
}

// How many bytes a file grows by in `window`.
std::uintmax_t growthOver(const std::string& path, std::chrono::milliseconds window) {
  const auto before = sizeOf(path);
  std::this_thread::sleep_for(window);
  return sizeOf(path) - before;
}

// The player limits the download while an update runs: the transfer under way slows at once.
// The service sends 256 KiB/s; the limit of 32 KiB/s lets through a tenth of that.
TEST(Launcher, ADownloadLimitSavedDuringAnUpdateSlowsItAtOnce) {
  SlowRig rig;
  auto& [runtime, published, client, large, server] = rig;
  Launcher launcher(QOR_LAUNCHER, client.path(), runtime.path());
  Json settings = launcher.result("GetSettings");
  EXPECT_EQ(settings["downloadLimit"], 0);

  std::jthread update([&] { (void)launcher.call("StartUpdate"); });
  const std::string partial = client.file("data/large.pak.qorpart");
  ASSERT_TRUE(eventually([&] { return sizeOf(partial) >= 64u << 10; }));
  const auto unlimited = growthOver(partial, 2s);

  settings["downloadLimit"] = 32;
  EXPECT_EQ(launcher.result("SaveSettings", settings.dump()), Json());
  std::this_thread::sleep_for(500ms);  // what was already let through lands
  const auto limited = growthOver(partial, 2s);
  EXPECT_EQ(launcher.result("CancelUpdate"), Json());
  update.join();

  EXPECT_GE(unlimited, 256u << 10) << "the service's own pace";
  EXPECT_LE(limited, 192u << 10) << "two seconds at 32 KiB/s, and one chunk more";
  EXPECT_EQ(launcher.result("GetSettings")["downloadLimit"], 32);
}

// A file whose length and time are unchanged but whose bytes differ: the launcher's index still
// vouches for it, so only VerifyFiles finds and replaces it.
TEST(Launcher, VerifyFilesRepairsAFileTheIndexStillVouchesFor) {
  Rig rig;
  auto launcher = rig.launch();
  ASSERT_EQ(launcher->result("StartUpdate")["ok"], true);
  const std::string damaged = rig.client.file("data/map 01.dat");
  struct stat before {};
  ASSERT_EQ(::stat(damaged.c_str(), &before), 0);
  writeBytes(damaged, std::string(200'000, 'X'));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);

  const Json normal = launcher->result("StartUpdate");
  EXPECT_EQ(normal["ok"], true) << normal.dump();
  EXPECT_EQ(normal["updated"], 0) << normal.dump();
  EXPECT_EQ(readBytes(damaged), std::string(200'000, 'X'));

  const Json verified = launcher->result("VerifyFiles");
  EXPECT_EQ(verified["ok"], true) << verified.dump();
  EXPECT_EQ(verified["updated"], 1) << verified.dump();
  EXPECT_EQ(readBytes(damaged), std::string(200'000, 'm'));
}

TEST(Launcher, UnknownOptionsPrintTheUsageAndStartNothing) {
  TempDir runtime, client;
  ::chmod(runtime.path().c_str(), 0700);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(),
                                        "VEYL_CLIENT_DIR=" + client.path()};
  const std::string usage =
      "usage: QorLauncher [--after-update] [--headless [--listen 127.0.0.1:PORT | --stdio] "
      "[--answer TEXT] [--choose-folder PATH]]\n";
  // Bounded: a launcher that starts after all would run until killed.
  auto run = [&env](const std::vector<std::string>& argv) {
    ChildProcess process(argv, env);
    EXPECT_TRUE(eventually([&] { return !process.running(); }, 10s)) << argv.back();
    return process.finish();
  };
  const testing::Finished help = run({QOR_LAUNCHER, "--headless", "--help"});
  EXPECT_EQ(help.exitCode, 2);
  EXPECT_EQ(help.out, usage);
  const testing::Finished unknown = run({QOR_LAUNCHER, "--headles"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "QorLauncher: unknown option \"--headles\"\n" + usage);
  EXPECT_TRUE(std::filesystem::is_empty(client.path())) << "no log, no launcher";
}

TEST(Launcher, InstallMovesTheLauncherIntoItsOwnFolder) {
  Rig rig;
  TempDir home;
  writeExecutable(home.file("QorLauncher"), readBytes(QOR_LAUNCHER));
  writeBytes(home.file("photo.png"), "not a game");
  useServer(home.path(), rig.server);

  Launcher launcher(home.file("QorLauncher"), "", rig.runtime.path());
  const Json startup = launcher.result("CheckStartup");
  EXPECT_EQ(startup["installDir"], home.path() + "/Qor Veyl");
  EXPECT_EQ(launcher.result("Install"), (Json{{"moved", true}}));
  EXPECT_TRUE(eventually([&] { return !launcher.process().running(); }, 5s));
  const std::string target = home.path() + "/Qor Veyl";
  EXPECT_EQ(readBytes(target + "/QorLauncher"), readBytes(QOR_LAUNCHER));
  EXPECT_TRUE(std::filesystem::exists(target + "/userdata/install.pending"));
  // The copy comes up in its own folder and finds the installation pending there.
  const Json copyStartup = successorStartup(launcher);
  EXPECT_EQ(copyStartup["clientDir"], target);
  EXPECT_EQ(copyStartup["installDir"], target) << "the copy does not move again";
  EXPECT_EQ(copyStartup["installPending"], true);
}

TEST(Launcher, TheDemoGameTalksThroughTheRelay) {
  // The operator's own demo client: its game logs in through the server list, learns the game
  // server's address from the login server and plays a round there.
  TempDir runtime, cache, client;
  ::chmod(runtime.path().c_str(), 0700);
  DevServer server("", {}, {"XDG_CACHE_HOME=" + cache.path()});
  useServer(client.path(), server);
  Launcher launcher(QOR_LAUNCHER, client.path(), runtime.path());
  ASSERT_EQ(launcher.result("StartUpdate")["ok"], true);
  ASSERT_EQ(launcher.result("Play")["banned"], false);
  ASSERT_TRUE(eventually([&] {
    return readBytes(client.file("game.log")).find("game server echoed: PLAY") != std::string::npos;
  })) << readBytes(client.file("game.log"));
  const std::string log = readBytes(client.file("game.log"));
  EXPECT_NE(log.find("started with: qor-veyl-launch-0001xz"), std::string::npos) << log;
  EXPECT_NE(log.find("echoed: LOGIN qor-veyl-launch-0001xz"), std::string::npos) << log;
  const Json connections = server.get("/dev/connections").json();
  ASSERT_EQ(connections.size(), 2u) << connections.dump();
  EXPECT_EQ(connections[0]["kind"], 1);
  EXPECT_EQ(connections[1]["kind"], 2);
  EXPECT_EQ(connections[1]["port"], 0);
  EXPECT_EQ(connections[0]["key"], connections[1]["key"]);
}

}  // namespace
}  // namespace qor
