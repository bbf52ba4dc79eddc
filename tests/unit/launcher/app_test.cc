// The application's operations against real files in a temporary client folder and real
// servers on loopback.
#include "launcher/app.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "launcher/startup_check.h"
#include "patcher/file_ops.h"
#include "patcher/plan.h"
#include "platform/platform.h"
#include "support/fake_shell.h"
#include "support/loop_http_server.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"
#include "tunnel/listener.h"
#ifdef _WIN32
#include "base/win32.h"
#endif

namespace qor::launcher {
namespace {

using testing::FakeShell;
using testing::LoopExchange;
using testing::LoopHttpServer;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

constexpr const char* kBadConfig = "Configuração do servidor inválida. Baixe o launcher novamente.";

// A port on 127.0.0.1 that was free a moment ago: a connection to it is refused.
int freeLoopbackPort() {
  auto listener = tunnel::Listener::loopback();
  if (!listener) throw std::runtime_error("no free loopback port");
  return listener->port();
}

// Points the client folder's development endpoint at `api` and a login port.
void writeEndpoint(const TempDir& client, const std::string& api, int loginPort) {
  writeBytes(client.file("QorLauncher.dev.json"), R"({"host":"127.0.0.1","login":)" +
                                                      std::to_string(loginPort) +
                                                      R"(,"game":15100,"api":")" + api + R"("})");
}

TEST(CheckStartup, MissingGame) {
  TempDir client;
  App app(client.path());
  Startup startup = app.CheckStartup();
  EXPECT_FALSE(startup.gameFound);
  EXPECT_EQ(startup.error, "Veyl.exe não encontrado em " + client.path());
  EXPECT_EQ(startup.installDir, client.path()) << "an empty folder is its own target";
  EXPECT_FALSE(startup.installPending);
  EXPECT_EQ(startup.launcherVersion, "1.0.0");

  writeBytes(client.file("notes.txt"), "");
  startup = app.CheckStartup();
  EXPECT_EQ(startup.installDir, client.path() + "/Qor Veyl");
  EXPECT_FALSE(startup.installPending);
}

TEST(CheckStartup, AnInterruptedInstallationResumesInPlace) {
  // The launcher installed here, downloaded part of the client and was stopped.
  TempDir client;
  writeBytes(client.file("QorLauncher"), "");
  ASSERT_TRUE(markInstall(client.path()));
  writeBytes(client.file("Veyl_usa.ini"), "[GAME]\r\nExec=Veyl\r\n");
  std::filesystem::create_directory(client.file("data"));
  writeBytes(client.file("data/map 01.dat"), "downloaded");
  App app(client.path());
  const Startup startup = app.CheckStartup();
  EXPECT_FALSE(startup.gameFound);
  EXPECT_TRUE(startup.installPending);
  EXPECT_EQ(startup.installDir, client.path()) << "the marker says this folder was chosen";

  const InstallResult installed = app.Install();
  EXPECT_FALSE(installed.moved);
  EXPECT_EQ(installed.error, "");
  EXPECT_FALSE(std::filesystem::exists(client.file("Qor Veyl"))) << "no relocation";
  EXPECT_TRUE(installPending(client.path()));
  EXPECT_EQ(readBytes(client.file("data/map 01.dat")), "downloaded");
}

TEST(CheckStartup, PresentGameEndsAPendingInstall) {
  TempDir client;
  writeBytes(client.file("Veyl_usa.ini"), "[game]\r\nexec = VeylDX \r\n");
  writeBytes(client.file("VeylDX.exe"), "");
  ASSERT_TRUE(markInstall(client.path()));
  App app(client.path());
  Startup startup = app.CheckStartup();
  EXPECT_TRUE(startup.gameFound);
  EXPECT_EQ(startup.error, "");
  EXPECT_EQ(startup.installDir, "");
  EXPECT_FALSE(startup.installPending);
  EXPECT_FALSE(installPending(client.path()));
  EXPECT_TRUE(startup.diskOk);
  EXPECT_GT(startup.freeBytes, 0);
}

TEST(CheckStartup, MissingClientFolder) {
  TempDir parent;
  App app(parent.file("nowhere"));
  Startup startup = app.CheckStartup();
  EXPECT_FALSE(startup.gameFound);
  EXPECT_EQ(startup.error, "Veyl.exe não encontrado em " + parent.file("nowhere"));
  EXPECT_TRUE(startup.diskOk);
  EXPECT_EQ(startup.freeBytes, 0);
}

TEST(CheckStartup, AutoStartIsOnlyExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case c :
       {Case{" 1 ", true}, Case{"01", false}, Case{"true", false}, Case{"", false}}) {
    TempDir client;
    writeBytes(client.file("ZKR_Launcher.ini"),
               std::string("[Veyl Online]\r\nAUTO_START=") + c.value);
    EXPECT_EQ(App(client.path()).CheckStartup().autoStart, c.on) << c.value;
  }
}

TEST(InstallTarget, IgnoresOnlyTheLaunchersOwnFiles) {
  struct Case {
    std::vector<std::string> entries;
    bool subfolder;
  };
  const Case cases[] = {
      {{}, false},
      {{"QorLauncher", "QORLAUNCHER.LOG", "qorlauncher.dev.json", "UserData/"}, false},
      {{"Launcher-renamed"}, false},  // the running executable's own name
      {{"QorLauncher", "readme.txt"}, true},
      {{"Data/"}, true},
  };
  for (const Case& c : cases) {
    TempDir folder;
    for (const std::string& entry : c.entries) {
      if (entry.ends_with('/')) {
        std::filesystem::create_directory(folder.file(entry));
      } else {
        writeBytes(folder.file(entry), "");
      }
    }
    const std::string target = installTarget(folder.path(), "launcher-renamed");
    EXPECT_EQ(target, c.subfolder ? folder.path() + "/Qor Veyl" : folder.path());
  }
  EXPECT_EQ(installTarget("/no/such/folder", ""), "/no/such/folder");
}

// A client folder given on Windows: a drive's absolute path is kept as given, and a path on the
// working drive or a relative one is completed as the system completes it.
TEST(AbsoluteFolder, WindowsPathsAreCompletedAsTheSystemDoes) {
  if (platform::name() != "windows") GTEST_SKIP() << "drives and their roots are Windows' own";
  std::string cwd = testing::utf8Path(std::filesystem::current_path());
  ASSERT_GE(cwd.size(), 3u);
  ASSERT_EQ(cwd[1], ':') << cwd;
  const std::string drive = cwd.substr(0, 2);
  if (cwd.ends_with('/')) cwd.pop_back();
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"C:/Jogos/Veyl Online", "C:/Jogos/Veyl Online"},
      {"/Jogos/Veyl", drive + "/Jogos/Veyl"},
      {"\\Jogos\\Veyl", drive + "/Jogos/Veyl"},
      {"Veyl", cwd + "/Veyl"},
  };
  for (const auto& c : cases) {
    std::string got = absoluteFolder(c.given);
    std::replace(got.begin(), got.end(), '\\', '/');
    EXPECT_EQ(got, c.expected) << c.given;
  }
}

TEST(Settings, DefaultsAndTheFileTheyWrite) {
  TempDir client;
  App app(client.path());
  auto settings = app.GetSettings();
  ASSERT_TRUE(settings);
  const std::string json = toJson(*settings);
  EXPECT_TRUE(json.starts_with(
      R"({"width":1280,"height":720,"windowed":false,"effects":true,"sight":2,)"
      R"("sightChar":1,"shape":1,"texture":1,"shadow":true,"motionBlur":0,)"
      R"("bloom":false,"glass":false,"blood":true,"showName":true,"voice":true,)"
      R"("autoStart":false,"platform":")" +
      std::string(platform::name()) + R"(","runner":{"umuRun":"","protonPath":"","prefix":""},)"))
      << json;
  ASSERT_TRUE(app.SaveSettings(*settings));
  EXPECT_EQ(readBytes(client.file("ZKR_Launcher.ini")),
            "[GRAPHIC]\r\nSCREEN_WIDTH=1280\r\nSCREEN_HEIGHT=720\r\nWINDOW=0\r\nEFFECT=1\r\n"
            "SIGHT=2\r\nSIGHTCHAR=1\r\nSHAPE=1\r\nTEXTURE=1\r\nCHARSHADOW=1\r\nMOTIONBLUR=0\r\n"
            "BLOOM=0\r\nGLASS=0\r\nBLOOD=1\r\nSHOWNAME=1\r\nVOICEON=1\r\n"
            "[Veyl Online]\r\nAUTO_START=0\r\n");
}

TEST(Settings, ReadingIsLenientAndWritingLimitsAndKeepsForeignLines) {
  TempDir client;
  writeBytes(client.file("ZKR_Launcher.ini"),
             "; tuned by hand\r\n[GRAPHIC]\r\nSCREEN_WIDTH=1920px\r\nSIGHT=7\r\nWINDOW=\r\n"
             "EFFECT=0\r\nCustom=keep me\r\n\r\n[Other]\r\nx=1\r\n");
  App app(client.path());
  auto settings = app.GetSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->width, 1280) << "not a decimal integer";
  EXPECT_EQ(settings->sight, 7) << "reading does not limit";
  EXPECT_TRUE(settings->windowed) << "an empty value is on";
  EXPECT_FALSE(settings->effects);

  settings->sight = 5;
  settings->motionBlur = -1;
  settings->texture = 2;
  settings->width = 16384;
  settings->runner = LinuxRunner{"/usr/bin/umu-run", "/opt/proton", "/home/p/pfx"};
  ASSERT_TRUE(app.SaveSettings(*settings));
  const std::string saved = readBytes(client.file("ZKR_Launcher.ini"));
  EXPECT_NE(
      saved.find("; tuned by hand\r\n[GRAPHIC]\r\nSCREEN_WIDTH=16384\r\nSIGHT=2\r\nWINDOW=1\r\n"
                 "EFFECT=0\r\nCustom=keep me\r\nSCREEN_HEIGHT=720\r\n"),
      std::string::npos)
      << saved;
  EXPECT_NE(saved.find("MOTIONBLUR=0\r\n"), std::string::npos);
  EXPECT_NE(saved.find("TEXTURE=1\r\n"), std::string::npos);
  EXPECT_NE(saved.find("\r\n\r\n[Other]\r\nx=1\r\n[Veyl Online]\r\nAUTO_START=0\r\n"),
            std::string::npos);
  EXPECT_EQ(app.GetSettings()->runner.prefix, "/home/p/pfx")
      << "the runner is kept by the launcher";
  EXPECT_EQ(app.GetResolutions().size(), 13u);
}

TEST(Settings, SavingRefusesWhatCannotBeKept) {
  const std::string runner4096(4096, '\x01');  // each byte written as "\u0001"
  const std::string runner4097(4097, 'p');
  auto record = [](const std::string& members) {
    return R"({"width":1280,"height":720,"sight":1,)" + members + "}";
  };
  struct Case {
    std::string argument;
    std::string refusal;  // empty: saved
  };
  const Case cases[] = {
      {"", "A largura da tela deve estar entre 1 e 16.384 (recebida: 0)."},
      {"null", "A largura da tela deve estar entre 1 e 16.384 (recebida: 0)."},
      {"{}", "A largura da tela deve estar entre 1 e 16.384 (recebida: 0)."},
      {R"({"width":1280})", "A altura da tela deve estar entre 1 e 16.384 (recebida: 0)."},
      {R"({"width":-9223372036854775808,"height":720})",
       "A largura da tela deve estar entre 1 e 16.384 (recebida: -9223372036854775808)."},
      {R"({"width":16385,"height":720})",
       "A largura da tela deve estar entre 1 e 16.384 (recebida: 16385)."},
      {R"({"width":800,"height":-1})",
       "A altura da tela deve estar entre 1 e 16.384 (recebida: -1)."},
      {record(R"("runner":{"umuRun":")" + runner4097 + R"("})"),
       "O caminho do umu-run é longo demais (máximo de 4.096 bytes)."},
      {record(R"("runner":{"protonPath":")" + std::string(70'000, 'p') + R"("})"),
       "O caminho do Proton é longo demais (máximo de 4.096 bytes)."},
      {record(R"("runner":{"prefix":")" + runner4097 + R"("})"),
       "O prefixo do Wine é longo demais (máximo de 4.096 bytes)."},
      {record(R"("downloadLimit":-1)"),
       "O limite de download deve estar entre 0 e 1.048.576 KiB/s (recebido: -1)."},
      {record(R"("downloadLimit":1048577)"),
       "O limite de download deve estar entre 0 e 1.048.576 KiB/s (recebido: 1048577)."},
      {record(R"("downloadLimit":1048576)"), ""},
      {R"({"width":1,"height":16384})", ""},
      {record(R"("runner":{"umuRun":")" + std::string(4096, 'u') + R"("})"), ""},
  };
  for (const Case& c : cases) {
    TempDir client;
    App app(client.path());
    const auto saved = app.call("SaveSettings", c.argument);
    const std::string shown = c.argument.substr(0, 60);
    if (!c.refusal.empty()) {
      EXPECT_EQ(saved.kind, shell::CallResult::Kind::Rejected) << shown;
      EXPECT_EQ(saved.value, c.refusal) << shown;
      EXPECT_FALSE(std::filesystem::exists(client.file("ZKR_Launcher.ini"))) << shown;
      EXPECT_FALSE(std::filesystem::exists(client.file("userdata/runner.json"))) << shown;
    } else {
      EXPECT_EQ(saved.value, "null") << shown;
      EXPECT_TRUE(std::filesystem::exists(client.file("ZKR_Launcher.ini"))) << shown;
    }
  }

  // The longest runner texts, in their longest written form, are read back whole.
  TempDir client;
  App app(client.path());
  Settings longest = *app.GetSettings();
  longest.runner = LinuxRunner{runner4096, runner4096, runner4096};
  ASSERT_TRUE(app.SaveSettings(longest));
  const LinuxRunner back = app.GetSettings()->runner;
  EXPECT_EQ(back.umuRun, runner4096);
  EXPECT_EQ(back.protonPath, runner4096);
  EXPECT_EQ(back.prefix, runner4096);
}

// The download limit lives in the launcher's state folder, never in the game's files; a file
// that cannot be read as one gives no limit.
TEST(Settings, TheDownloadLimitIsKeptBesideTheRunner) {
  TempDir client;
  App app(client.path());
  EXPECT_EQ(app.GetSettings()->downloadLimit, 0) << "no file: no limit";
  Settings settings = *app.GetSettings();
  settings.downloadLimit = 2048;
  ASSERT_TRUE(app.SaveSettings(settings));
  EXPECT_EQ(app.GetSettings()->downloadLimit, 2048);
  EXPECT_EQ(App(client.path()).GetSettings()->downloadLimit, 2048) << "a new launcher reads it";
  EXPECT_EQ(readBytes(client.file("userdata/launcher.json")), R"({"downloadLimit":2048})");
  EXPECT_EQ(readBytes(client.file("ZKR_Launcher.ini")).find("2048"), std::string::npos);

  for (const char* broken : {"", "{", "[]", R"({"downloadLimit":"5"})", R"({"downloadLimit":-5})",
                             R"({"downloadLimit":1048577})", R"({"downloadLimit":1.5})"}) {
    writeBytes(client.file("userdata/launcher.json"), broken);
    EXPECT_EQ(app.GetSettings()->downloadLimit, 0) << broken;
  }
}

TEST(GetStatus, ProbeAndStatusService) {
  LoopHttpServer api;
  std::atomic<int> statusRequests = 0;
  std::atomic<int> answer = 200;
  api.route("/api/status", [&](LoopExchange& exchange) {
    ++statusRequests;
    exchange.respond(answer,
                     R"({"name":"Veyl","online":42,"maintenance":true,"message":"m","version":7,)"
                     R"("bonus":{"exp":2,"drop":1,"gold":1.5,"name":"b","until":"u"}})",
                     "application/json");
  });
  api.start();
  TempDir client;
  App app(client.path());

  writeEndpoint(client, api.url(), freeLoopbackPort());
  Status down = app.GetStatus();
  EXPECT_FALSE(down.reachable);
  EXPECT_EQ(down.error, "Servidor de login indisponível");
  EXPECT_EQ(statusRequests, 0) << "the status service is not asked";

  auto login = tunnel::Listener::loopback();
  ASSERT_TRUE(login);
  writeEndpoint(client, api.url(), login->port());
  Status up = app.GetStatus();
  EXPECT_TRUE(up.reachable);
  EXPECT_EQ(up.error, "");
  EXPECT_EQ(up.name, "Veyl");
  EXPECT_EQ(up.online, 42);
  ASSERT_TRUE(up.bonus);
  EXPECT_EQ(up.bonus->gold, 1.5);

  answer = 500;
  Status failing = app.GetStatus();
  EXPECT_TRUE(failing.reachable);
  EXPECT_EQ(failing.name, "");
  EXPECT_FALSE(failing.bonus);
  EXPECT_EQ(failing.error, "");

  writeBytes(client.file("QorLauncher.dev.json"), "{}");
  EXPECT_EQ(app.GetStatus().error, kBadConfig);
}

TEST(GetNews, Answers) {
  LoopHttpServer api;
  std::string body;
  int status = 200;
  api.route("/api/news", [&](LoopExchange& exchange) {
    EXPECT_EQ(exchange.request().target, "/api/news?limit=8");
    exchange.respond(status, status == 204 ? "" : body, "application/json");
  });
  api.start();
  TempDir client;
  writeEndpoint(client, api.url(), 15000);
  App app(client.path());

  body = "null";
  auto none = app.GetNews();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  body = R"([{"id":1,"date":"ontem"}])";
  EXPECT_FALSE(app.GetNews());

  status = 204;
  auto empty = app.GetNews();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), api.url() + "/api/news?limit=8: 204 No Content");

  writeBytes(client.file("QorLauncher.dev.json"), "{");
  ASSERT_FALSE(app.GetNews());
  EXPECT_EQ(app.GetNews().error().message(), kBadConfig);
}

// One bad mirror in the endpoint costs only itself: the operations work, and the mirror is
// logged once, without its credentials, however often the endpoint is read.
TEST(GetNews, AnswersWithABadMirrorLeftOutAndLoggedOnce) {
  LoopHttpServer api;
  api.route("/api/news",
            [&](LoopExchange& exchange) { exchange.respond(200, "null", "application/json"); });
  api.start();
  TempDir client;
  writeBytes(client.file("QorLauncher.dev.json"),
             R"({"host":"127.0.0.1","login":15000,"game":15100,"api":")" + api.url() +
                 R"(","mirrors":["http://user:secret@cdn.example/#x","https://cdn2.example"]})");
  App app(client.path());
  FakeShell shell;
  app.startup(shell);
  for (int i = 0; i < 3; ++i) {
    auto news = app.GetNews();
    ASSERT_TRUE(news) << news.error().message();
    EXPECT_NE(app.GetStatus().error, kBadConfig);
  }
  std::vector<std::string> leftOut;
  for (const std::string& line : shell.logs()) {
    if (line.find("left out") != std::string::npos) leftOut.push_back(line);
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_EQ(leftOut, std::vector<std::string>{
                         R"(endpoint: mirror "http://cdn.example/#x": left out: it has a query )"
                         R"(or a fragment)"});
}

TEST(Lifecycle, CloseAsksOnlyWhileAGameIsBusyAndStartupCleansTheServerList) {
  TempDir client;
  writeBytes(client.file("Server.ini"), "[LOGIN_SERVER]\r\nCOUNT=2\r\nIP_1=x\r\n");
  App app(client.path());
  FakeShell shell;
  app.startup(shell);
  EXPECT_EQ(shell.logs().front(), "Qor Launcher 1.0.0, dev build");
  EXPECT_EQ(readBytes(client.file("Server.ini")),
            "[LOGIN_SERVER]\r\nCOUNT=1\r\nIP_0=127.0.0.1\r\n");

  EXPECT_FALSE(app.beforeClose()) << "nothing busy: close without asking";
  EXPECT_TRUE(shell.questions().empty());

  for (const char* answer : {"Não", "No", ""}) {
    shell.setAnswer(std::string(answer));
    EXPECT_FALSE(app.confirmQuit()) << answer;
  }
  for (const char* answer : {"Sim", "Yes"}) {
    shell.setAnswer(std::string(answer));
    EXPECT_TRUE(app.confirmQuit()) << answer;
  }
  shell.setAnswer(fail(std::string("no dialog")));
  EXPECT_FALSE(app.confirmQuit());
  const auto asked = shell.questions().back();
  EXPECT_EQ(asked.title, "Veyl Online");
  EXPECT_EQ(asked.message, "Fechar o launcher desconecta o jogo. Fechar mesmo assim?");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Sim", "Não"}));

  app.onSecondInstance({"--after-update"}, "/");
  EXPECT_EQ(shell.windowCalls(), (std::vector<std::string>{"unminimise", "show"}));
  app.quit();
  EXPECT_EQ(shell.windowCalls().back(), "quit");
}

TEST(StartUpdate, ConfigurationFailureIsOffline) {
  TempDir client;
  writeBytes(client.file("QorLauncher.dev.json"), R"({"host":"","login":1,"game":1})");
  App app(client.path());
  UpdateResult result = app.StartUpdate();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, "offline");
  EXPECT_EQ(result.error, kBadConfig);
}

TEST(Bridge, CallsCarryJsonAndRejectBadArguments) {
  TempDir client;
  App app(client.path());
  auto resolutions = app.call("GetResolutions", "");
  EXPECT_EQ(resolutions.kind, shell::CallResult::Kind::Ok);
  EXPECT_EQ(resolutions.value.substr(0, 23), R"(["1024x768","1280x720",)");
  EXPECT_EQ(app.call("Nope", "").kind, shell::CallResult::Kind::UnknownOperation);
  auto bad = app.call("SaveSettings", R"({"sight":"far"})");
  EXPECT_EQ(bad.kind, shell::CallResult::Kind::Rejected);
  EXPECT_EQ(bad.value, "error parsing arguments: json: \"sight\" must be an integer");
  EXPECT_FALSE(std::filesystem::exists(client.file("ZKR_Launcher.ini")));
  EXPECT_EQ(app.call("SaveSettings", R"({"sight":1,"width":800,"height":600})").value, "null");
}

// An application updating a client folder from a patch service on loopback, its events caught.
struct UpdateRig {
  PatchServer server;
  TempDir client;
  FakeShell shell;
  std::unique_ptr<App> app;

  explicit UpdateRig(const std::map<std::string, std::string>& files) {
    server.publish("1", files);
    writeEndpoint(client, server.url(), 1);
    app = std::make_unique<App>(client.path());
    app->startup(shell);
  }
  // The "patch:progress" payloads so far.
  std::vector<std::string> progress() {
    std::vector<std::string> payloads;
    for (const auto& [event, payload] : shell.events()) {
      if (event == "patch:progress") payloads.push_back(payload);
    }
    return payloads;
  }
  bool reported(const std::string& part) {
    const auto payloads = progress();
    return std::ranges::any_of(
        payloads, [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }
  // Gives `path` other bytes of the same length, keeping its modification time.
  void damage(const std::string& path) {
#ifdef _WIN32
    // The C runtime's file times hold whole seconds only: the handle's own times, whole.
    auto wide = win32::widenPath(path);
    ASSERT_TRUE(wide);
    const HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written{};
    LARGE_INTEGER size{};
    const bool read =
        ::GetFileTime(file, nullptr, nullptr, &written) && ::GetFileSizeEx(file, &size);
    ::CloseHandle(file);
    ASSERT_TRUE(read);
    writeBytes(path, std::string(static_cast<std::size_t>(size.QuadPart), 'X'));
    const HANDLE again = ::CreateFileW(wide->c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    const bool set = ::SetFileTime(again, nullptr, nullptr, &written);
    ::CloseHandle(again);
    ASSERT_TRUE(set);
#else
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    writeBytes(path, std::string(static_cast<std::size_t>(before.st_size), 'X'));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
  }
};

// Waits up to 10 s for `ready`.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A verification the player paused goes on as a verification when the update goes on: the
// damaged file that kept its length and time is found and replaced, and the files the pause
// had confirmed are not read again. A run that ends ok leaves nothing to go on with.
TEST(StartUpdate, APausedVerificationGoesOnAsOne) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["data/" + std::to_string(100 + i) + ".pak"] = "file";
  const std::string good(4096, 'g');
  files["z.pak"] = good;  // the last in the manifest
  UpdateRig rig(files);
  ASSERT_TRUE(rig.app->StartUpdate().ok);
  const std::string damaged = rig.client.file("z.pak");
  rig.damage(damaged);

  // The player pauses once the damaged file is being read, every other file having been taken.
  std::mutex mu;
  std::vector<std::string> opened;
  const auto saved = patcher::fileOps().openForRead;
  auto count = [&](const std::string& path) {
    std::lock_guard lock(mu);
    opened.push_back(path);
    return opened.size();
  };
  bool pause = true;
  patcher::fileOps().openForRead = [&](const std::string& path) {
    count(path);
    if (path == damaged && std::exchange(pause, false)) {
      (void)eventually([&] {
        std::lock_guard lock(mu);
        return opened.size() == files.size();
      });
      rig.app->CancelUpdate();
    }
    return saved(path);
  };
  const UpdateResult paused = rig.app->VerifyFiles();
  EXPECT_EQ(paused.code, "canceled");
  EXPECT_TRUE(rig.reported(R"("verify":true)"));
  {
    std::lock_guard lock(mu);
    opened.clear();
  }
  rig.shell.clearEvents();

  const UpdateResult resumed = rig.app->StartUpdate();
  EXPECT_TRUE(resumed.ok) << resumed.error;
  EXPECT_EQ(resumed.updated, 1);
  EXPECT_EQ(readBytes(damaged), good);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::ranges::find(opened, damaged), opened.end());
    // At most the files the pause caught being read are read again.
    EXPECT_LE(opened.size(), static_cast<std::size_t>(patcher::kHashWorkers));
    opened.clear();
  }
  for (const std::string& payload : rig.progress()) {
    EXPECT_NE(payload.find(R"("verify":true)"), std::string::npos) << payload;
  }

  rig.damage(damaged);
  const UpdateResult plain = rig.app->StartUpdate();
  patcher::fileOps().openForRead = saved;
  EXPECT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.updated, 0) << "a plain update again: the index vouches for the file";
  EXPECT_EQ(readBytes(damaged), std::string(4096, 'X'));
  std::lock_guard lock(mu);
  EXPECT_TRUE(opened.empty());
}

// After a pause the file counts go on from the files already put in place: 5 of 6 stays 5 of 6
// and goes on to 6 of 6, not 0 of 1 to 1 of 1.
TEST(StartUpdate, AfterAPauseTheFileCountsGoOn) {
  std::map<std::string, std::string> files;
  for (const char* name : {"a.pak", "b.pak", "c.pak", "d.pak", "e.pak"}) files[name] = name;
  files["f.pak"] = std::string(64 << 10, 'f');
  UpdateRig rig(files);
  rig.server.setFault("f.pak", rig.server.silenceAfter(1 << 10, 1));
  UpdateResult first;
  std::jthread update([&] { first = rig.app->StartUpdate(); });
  ASSERT_TRUE(eventually([&] { return rig.reported(R"("files":6,"filesDone":5,)"); }));
  rig.app->CancelUpdate();
  update.join();
  EXPECT_EQ(first.code, "canceled");
  rig.shell.clearEvents();

  const UpdateResult second = rig.app->StartUpdate();
  EXPECT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.updated, 1);
  const auto payloads = rig.progress();
  ASSERT_FALSE(payloads.empty());
  EXPECT_NE(payloads.back().find(R"("files":6,"filesDone":6,)"), std::string::npos)
      << payloads.back();
  for (const std::string& payload : payloads) {
    if (payload.find(R"("phase":"checking")") != std::string::npos) continue;
    EXPECT_NE(payload.find(R"("files":6,)"), std::string::npos) << payload;
  }

  // A run that ended ok leaves nothing to go on from.
  rig.shell.clearEvents();
  std::filesystem::remove(rig.client.file("a.pak"));
  ASSERT_TRUE(rig.app->StartUpdate().ok);
  EXPECT_NE(rig.progress().back().find(R"("files":1,"filesDone":1,)"), std::string::npos)
      << rig.progress().back();
}

// A pause stops the runs whose calls arrived before it, also one still starting (its game
// check, its endpoint) when the pause runs: calls run side by side, so the pause the page sent
// right after a start may run first. A start that arrived after the pause is not stopped.
TEST(StartUpdate, APauseStopsTheStartsThatArrivedBeforeIt) {
  UpdateRig rig(std::map<std::string, std::string>{{"a.pak", "a"}});
  const std::uint64_t start = rig.app->arrive();
  const std::uint64_t pause = rig.app->arrive();
  EXPECT_EQ(rig.app->call("CancelUpdate", "", pause).value, "null");
  EXPECT_EQ(rig.app->call("StartUpdate", "", start).value,
            R"({"ok":false,"updated":0,"restarting":false,"error":"canceled","code":"canceled"})");
  EXPECT_FALSE(std::filesystem::exists(rig.client.file("a.pak")));

  EXPECT_EQ(rig.app->call("StartUpdate", "").value,
            R"({"ok":true,"updated":1,"restarting":false})");
  EXPECT_EQ(readBytes(rig.client.file("a.pak")), "a");
}

}  // namespace
}  // namespace qor::launcher
