// Update runs with mirrors: the files come from the mirrors in order and then the API base, a
// mirror that fails one file sends that file on to the next source, and the manifest always
// comes from the API base.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "patcher/errors.h"
#include "patcher/update.h"
#include "support/loopback.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

std::map<std::string, std::string> sampleClient() {
  return {
      {"Veyl.exe", "game binary"}, {"data/a.pak", std::string(100000, 'a')}, {"data/b.pak", "bbb"}};
}

// What a fault answers: this status, for every file.
PatchServer::Fault answering(int status) {
  return [status](const httplib::Request&, httplib::Response& res, int) {
    res.status = status;
    return true;
  };
}

struct Fixture {
  PatchServer api;
  std::vector<std::unique_ptr<PatchServer>> mirrors;
  TempDir root;
  HttpClient http;

  Fixture() { api.publish("7", sampleClient()); }

  // A mirror serving `files` (the release itself unless told otherwise), added in order.
  PatchServer& addMirror(const std::map<std::string, std::string>& files = sampleClient()) {
    mirrors.push_back(std::make_unique<PatchServer>());
    mirrors.back()->publish("7", files);
    return *mirrors.back();
  }

  Options options(std::vector<std::string> bases) {
    Options o;
    o.APIBase = api.url();
    o.Root = root.path();
    o.HTTP = &http;
    o.RetryDelay = 50ms;
    o.StallTimeout = 300ms;
    o.Mirrors = std::move(bases);
    return o;
  }

  void expectInstalled() {
    for (const auto& [path, content] : sampleClient()) {
      EXPECT_EQ(readBytes(root.file(path)), content) << path;
    }
  }
};

// The paths `server` was asked for, in order ("manifest" for the manifest).
std::vector<std::string> askedFor(PatchServer& server) {
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  return paths;
}

TEST(Mirrors, TheFirstRefusedTheSecond503TheThirdServesEveryFile) {
  Fixture fx;
  PatchServer& busy = fx.addMirror();
  for (const auto& [path, content] : sampleClient()) busy.setFault(path, answering(503));
  PatchServer& good = fx.addMirror();

  auto [result, status] =
      patcher::Run({}, fx.options({testing::refusedBaseURL(), busy.url(), good.url()}));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 3);
  fx.expectInstalled();
  EXPECT_EQ(askedFor(fx.api), std::vector<std::string>{"manifest"});
  EXPECT_EQ(busy.requests().size(), 3u) << "one attempt per file";
  std::vector<std::string> fromGood = askedFor(good);
  std::sort(fromGood.begin(), fromGood.end());
  EXPECT_EQ(fromGood, (std::vector<std::string>{"Veyl.exe", "data/a.pak", "data/b.pak"}));
}

// Each way a mirror can fail a file sends it on; the API base then serves it.
TEST(Mirrors, AFailingMirrorSendsTheFileToTheAPIBase) {
  struct Case {
    const char* name;
    std::function<void(PatchServer& mirror)> breakIt;
  };
  std::map<std::string, std::string> forged = sampleClient();
  for (auto& [path, content] : forged) content.assign(content.size(), 'X');
  const Case cases[] = {
      {"404", [](PatchServer& m) { m.publish("7", {}); }},
      {"500", [](PatchServer& m) { m.setFault("data/a.pak", answering(500)); }},
      {"502", [](PatchServer& m) { m.setFault("data/a.pak", answering(502)); }},
      {"wrong bytes", [&forged](PatchServer& m) { m.publish("7", forged); }},
      {"stalled", [](PatchServer& m) { m.setFault("data/a.pak", m.silenceAfter(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    PatchServer& mirror = fx.addMirror();
    c.breakIt(mirror);
    auto [result, status] = patcher::Run({}, fx.options({mirror.url()}));
    ASSERT_TRUE(status) << status.error().message();
    fx.expectInstalled();
    EXPECT_EQ(mirror.fileRequests("data/a.pak").size(), 1u);
    EXPECT_EQ(fx.api.fileRequests("data/a.pak").size(), 1u);
  }
}

TEST(Mirrors, AllMirrorsDownLeaveTheFilesToTheAPIBase) {
  Fixture fx;
  auto [result, status] =
      patcher::Run({}, fx.options({testing::refusedBaseURL(), testing::refusedBaseURL()}));
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  EXPECT_EQ(fx.api.requests().size(), 4u) << "the manifest and one request per file";
}

// A mirror that stalls half-way leaves a partial file that the API base goes on from.
TEST(Mirrors, APartialFileBegunOnAMirrorIsResumedOnTheNextSource) {
  Fixture fx;
  PatchServer& mirror = fx.addMirror();
  mirror.setFault("data/a.pak", mirror.silenceAfter(40000));
  auto [result, status] = patcher::Run({}, fx.options({mirror.url()}));
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  const auto resumed = fx.api.fileRequests("data/a.pak");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].range, "bytes=40000-");
}

// A 503 from the API base still means the release is being switched: the run's second pass
// asks again after the pause.
TEST(Mirrors, A503FromTheAPIBaseStillWaitsForTheSecondPass) {
  Fixture fx;
  fx.api.setFault("data/b.pak", [](const httplib::Request&, httplib::Response& res, int attempt) {
    if (attempt > 1) return false;
    res.status = 503;
    return true;
  });
  auto [result, status] = patcher::Run({}, fx.options({testing::refusedBaseURL()}));
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  EXPECT_EQ(fx.api.fileRequests("data/b.pak").size(), 2u);
  EXPECT_EQ(fx.api.fileRequests("manifest").size(), 2u) << "two passes";
}

TEST(Mirrors, TheLaunchersOwnReplacementComesFromAMirror) {
  Fixture fx;
  fx.api.publish("8", {{"QorLauncher", "new launcher"}, {"a.pak", "a"}});
  PatchServer& mirror = fx.addMirror({{"QorLauncher", "new launcher"}});
  writeBytes(fx.root.file("QorLauncher"), "old launcher");
  auto [result, status] = patcher::Run({}, fx.options({mirror.url()}));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(result.SelfUpdated);
  EXPECT_EQ(readBytes(fx.root.file("QorLauncher")), "new launcher");
  EXPECT_EQ(askedFor(mirror), std::vector<std::string>{"QorLauncher"});
  EXPECT_EQ(askedFor(fx.api), std::vector<std::string>{"manifest"});
}

}  // namespace
}  // namespace qor::patcher
