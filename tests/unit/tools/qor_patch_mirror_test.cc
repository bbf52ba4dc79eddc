// qor-patch's --mirror and the endpoint record's mirrors, run as a process against in-process
// patch services.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

const std::map<std::string, std::string> kClient = {{"Veyl.exe", "game"},
                                                    {"data/a.pak", std::string(5000, 'a')}};

// The paths `server` was asked for ("manifest" for the manifest).
std::vector<std::string> askedFor(PatchServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  return paths;
}

struct Fixture {
  PatchServer api;
  PatchServer mirror;
  TempDir root;

  Fixture() {
    api.publish("4", kClient);
    mirror.publish("4", kClient);
  }
  // Every request of a finished child has been answered; taking the servers' locks makes that
  // order visible to ThreadSanitizer before they stop.
  ~Fixture() {
    (void)api.requests();
    (void)mirror.requests();
  }

  void expectInstalledFromTheMirror() {
    for (const auto& [path, content] : kClient) EXPECT_EQ(readBytes(root.file(path)), content);
    EXPECT_EQ(askedFor(api), std::vector<std::string>{"manifest"});
    EXPECT_EQ(mirror.requests().size(), kClient.size());
  }
};

TEST(QorPatchMirror, RepeatedMirrorsAreTriedInOrder) {
  Fixture fx;
  const Finished run =
      runTool({QOR_PATCH_PATH, "--root", fx.root.path(), "--api", fx.api.url(), "--mirror",
               refusedBaseURL(), "--mirror", fx.mirror.url() + "/", "--progress", "none"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  fx.expectInstalledFromTheMirror();
}

TEST(QorPatchMirror, TheDevelopmentFilesMirrorsServeWithoutApi) {
  Fixture fx;
  writeBytes(fx.root.file("QorLauncher.dev.json"),
             R"({"host":"127.0.0.1","login":15000,"game":15100,"api":")" + fx.api.url() +
                 R"(","mirrors":[")" + fx.mirror.url() + R"("]})");
  const Finished run = runTool({QOR_PATCH_PATH, "--root", fx.root.path(), "--progress", "none"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  fx.expectInstalledFromTheMirror();
}

// A bad mirror in the record costs only itself: it is named once, without its credentials, and
// the rest of the record serves.
TEST(QorPatchMirror, ABadMirrorOfTheDevelopmentFileIsLeftOut) {
  Fixture fx;
  writeBytes(fx.root.file("QorLauncher.dev.json"),
             R"({"host":"127.0.0.1","login":15000,"game":15100,"api":")" + fx.api.url() +
                 R"(","mirrors":["http://user:secret@127.0.0.1:1/#x",")" + fx.mirror.url() +
                 R"("]})");
  const Finished run = runTool({QOR_PATCH_PATH, "--root", fx.root.path(), "--progress", "none"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err,
            "qor-patch: endpoint: mirror \"http://127.0.0.1:1/#x\": left out: it has a query or "
            "a fragment\n");
  fx.expectInstalledFromTheMirror();
}

TEST(QorPatchMirror, ABadMirrorIsBadUsage) {
  TempDir root;
  struct Case {
    std::vector<std::string> mirrors;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{"ftp://files.example"},
       "qor-patch: --mirror \"ftp://files.example\" is not an http:// or "
       "https:// URL\n"},
      {{"http://"}, "qor-patch: --mirror \"http://\" is not an http:// or https:// URL\n"},
      {{"files.example"},
       "qor-patch: --mirror \"files.example\" is not an http:// or https:// URL\n"},
      {{"http://files.example/#x"},
       "qor-patch: --mirror \"http://files.example/#x\" has a query or a fragment\n"},
      {{"https://files.example/v?a=1"},
       "qor-patch: --mirror \"https://files.example/v?a=1\" has a query or a fragment\n"},
      {{"http://user:secret@files.example"},
       "qor-patch: --mirror \"http://files.example\" carries credentials over plain http://\n"},
      {{"http://user@files.example/"},
       "qor-patch: --mirror \"http://files.example/\" carries credentials over plain http://\n"},
      {{""}, ""},  // an empty value, as for every option
      {std::vector<std::string>(17, "http://127.0.0.1:1"),
       "qor-patch: --mirror given more than 16 times\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> args = {QOR_PATCH_PATH, "--root", root.path(), "--api",
                                     "http://127.0.0.1:1"};
    for (const auto& m : c.mirrors) {
      args.push_back("--mirror");
      args.push_back(m);
    }
    const Finished run = runTool(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.problem, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: qor-patch"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qor::testing
