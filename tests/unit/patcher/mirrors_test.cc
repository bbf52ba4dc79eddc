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
#include "support/patch_server.h"
#include "support/sockets.h"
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
  return [status](const testing::PatchRequest&, testing::PatchResponse& res, int) {
    res.status = status;
    return true;
  };
}

struct Fixture {
  std::map<std::string, std::string> client;
  PatchServer api;
  std::vector<std::unique_ptr<PatchServer>> mirrors;
  TempDir root;
  // A mirror that never answers costs this much per request.
  HttpClient http{HttpOptions{.headerTimeout = 500ms}};

  std::vector<UniqueSocket> quietPorts;

  explicit Fixture(std::map<std::string, std::string> files = sampleClient())
      : client(std::move(files)) {
    api.publish("7", client);
  }

  // An http:// base URL on 127.0.0.1 where nothing listens while the fixture lives: connections
  // to it are refused.
  std::string refusedBaseURL() {
    const int port = testing::boundQuietPort(quietPorts.emplace_back());
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // A mirror serving `files` (the release itself unless told otherwise), added in order.
  PatchServer& addMirror() { return addMirror(client); }
  PatchServer& addMirror(const std::map<std::string, std::string>& files) {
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
    for (const auto& [path, content] : client) {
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
      patcher::Run({}, fx.options({fx.refusedBaseURL(), busy.url(), good.url()}));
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
  auto [result, status] = patcher::Run({}, fx.options({fx.refusedBaseURL(), fx.refusedBaseURL()}));
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  EXPECT_EQ(fx.api.requests().size(), 4u) << "the manifest and one request per file";
}

// A mirror that failed two files by its transfer or its bytes is not asked for the others:
// without that, a mirror that takes its time to fail costs that time once per file. One worker,
// so that the count of requests is exact.
TEST(Mirrors, AMirrorThatFailedTwiceIsSkippedForTheRestOfTheRun) {
  std::map<std::string, std::string> eight;
  for (int i = 1; i <= 8; ++i) {
    eight["f" + std::to_string(i) + ".pak"] = std::string(20000, static_cast<char>('a' + i));
  }
  std::map<std::string, std::string> forged = eight;
  for (auto& [path, content] : forged) content.assign(content.size(), 'X');
  struct Case {
    const char* name;
    std::function<void(PatchServer& mirror)> breakIt;
    std::size_t mirrorRequests;
  };
  const auto everyFile = [&eight](PatchServer& m, const PatchServer::Fault& fault) {
    for (const auto& [path, content] : eight) m.setFault(path, fault);
  };
  const Case cases[] = {
      {"accepts and never answers", [&](PatchServer& m) { everyFile(m, m.noAnswer()); }, 2},
      {"headers, then silence", [&](PatchServer& m) { everyFile(m, m.silenceAfter(0)); }, 2},
      {"too slow", [&](PatchServer& m) { everyFile(m, m.trickle(100, 20ms)); }, 2},
      {"wrong bytes", [&forged](PatchServer& m) { m.publish("7", forged); }, 2},
      // Neither a missing file nor a server's error answer says the others are missing.
      {"404", [](PatchServer& m) { m.publish("7", {}); }, 8},
      {"500", [&](PatchServer& m) { everyFile(m, answering(500)); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(eight);
    PatchServer& mirror = fx.addMirror();
    c.breakIt(mirror);
    Options options = fx.options({mirror.url()});
    options.Workers = 1;
    auto [result, status] = patcher::Run({}, options);
    ASSERT_TRUE(status) << status.error().message();
    fx.expectInstalled();
    EXPECT_EQ(mirror.requests().size(), c.mirrorRequests);
    EXPECT_EQ(fx.api.requests().size(), 1u + 8u) << "the manifest and every file once";
  }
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
  fx.api.setFault("data/b.pak",
                  [](const testing::PatchRequest&, testing::PatchResponse& res, int attempt) {
                    if (attempt > 1) return false;
                    res.status = 503;
                    return true;
                  });
  auto [result, status] = patcher::Run({}, fx.options({fx.refusedBaseURL()}));
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  EXPECT_EQ(fx.api.fileRequests("data/b.pak").size(), 2u);
  EXPECT_EQ(fx.api.fileRequests("manifest").size(), 2u) << "two passes";
}

// The second pass belongs to the same run: a mirror the first gave up on is not asked again.
TEST(Mirrors, AMirrorSkippedInTheFirstPassIsSkippedInTheSecond) {
  Fixture fx;
  PatchServer& mirror = fx.addMirror();
  for (const auto& [path, content] : sampleClient()) mirror.setFault(path, mirror.noAnswer());
  fx.api.setFault("data/b.pak",
                  [](const testing::PatchRequest&, testing::PatchResponse& res, int attempt) {
                    if (attempt > 1) return false;
                    res.status = 503;
                    return true;
                  });
  Options options = fx.options({mirror.url()});
  options.Workers = 1;
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  fx.expectInstalled();
  EXPECT_EQ(fx.api.fileRequests("manifest").size(), 2u) << "two passes";
  EXPECT_EQ(mirror.requests().size(), 2u) << "the two files of the first pass that it failed";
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
