// Mirrors through real nginx servers with the production patch-service config: qor-patch takes
// the manifest from the API base alone and each file from the first mirror that serves it
// right, whatever the mirrors before it do (refuse, answer 404, send another release's bytes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "tool_command.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kClient = {
    {"Veyl.exe", std::string(300'000, 'v')},
    {"data/a b.pak", "map data"},
    {"readme.txt", "hello"},
};

// The same paths and sizes with other bytes: what a mirror still serving an older release, or a
// hostile one, would send.
std::map<std::string, std::string> otherRelease() {
  std::map<std::string, std::string> files = kClient;
  for (auto& [path, content] : files) content.assign(content.size(), 'x');
  return files;
}

class MirrorReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers may run as another user: everything they read must be world-readable.
    ::chmod(dir_.path().c_str(), 0755);
    writeRelease("good", kClient);
    const Finished published =
        runTool(publishToolArgv({"--root", dir_.file("good/files"), "--version", "1.0", "--out",
                                 dir_.file("good/manifest.json")}));
    ASSERT_EQ(published.exitCode, 0) << published.err;
    api_ = serve("api", "good");
  }

  void writeRelease(const std::string& name, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir_.file(name + "/files"));
    for (const auto& [path, content] : files) {
      const std::string file = dir_.file(name + "/files/" + path);
      fs::create_directories(fs::path(file).parent_path());
      writeBytes(file, content);
    }
  }

  // An nginx of its own serving the release folder `release`.
  std::unique_ptr<NginxServer> serve(const std::string& name, const std::string& release) {
    return std::make_unique<NginxServer>(dir_.file("nginx-" + name),
                                         NginxOptions{dir_.file(release), ""});
  }

  // qor-patch against the API base with `mirrors` and `extra` arguments; the outcome line.
  nlohmann::json patch(const std::vector<std::string>& mirrors,
                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = patchToolArgv(
        {"--root", dir_.file("client"), "--api", api_->apiBase(), "--progress", "none"});
    for (const auto& m : mirrors) args.insert(args.end(), {"--mirror", m});
    args.insert(args.end(), extra.begin(), extra.end());
    const Finished run = runTool(args);
    auto outcome = nlohmann::json::parse(lastLine(run.out), nullptr, false);
    EXPECT_TRUE(outcome.is_object()) << run.out << run.err;
    return outcome;
  }

  void expectInstalled() {
    for (const auto& [path, content] : kClient) {
      EXPECT_EQ(readBytes(dir_.file("client/" + path)), content) << path;
    }
  }

  // "<status> <uri>" of every file request `server` answered.
  static std::vector<std::string> fileAnswers(const NginxServer& server) {
    std::vector<std::string> answers;
    for (const AccessEntry& e : server.accessLog()) {
      if (e.uri.starts_with("/api/patch/files/")) {
        answers.push_back(std::to_string(e.status) + " " + e.uri);
      }
    }
    return answers;
  }

  TempDir dir_;
  std::unique_ptr<NginxServer> api_;
};

TEST_F(MirrorReleaseTest, ARefusedAndAnEmptyMirrorLeaveEveryFileToTheAPIBase) {
  fs::create_directories(dir_.file("empty/files"));
  const auto empty = serve("empty", "empty");
  const auto outcome = patch({refusedBaseURL(), empty->apiBase()});
  EXPECT_EQ(outcome.value("ok", false), true) << outcome;
  EXPECT_EQ(outcome.value("updated", -1), 3) << outcome;
  expectInstalled();
  const auto fromEmpty = fileAnswers(*empty);
  EXPECT_EQ(fromEmpty.size(), kClient.size());
  for (const auto& answer : fromEmpty) EXPECT_TRUE(answer.starts_with("404 ")) << answer;
  for (const AccessEntry& e : empty->accessLog()) {
    EXPECT_FALSE(e.uri.starts_with("/api/patch/manifest")) << e.uri;
  }
  EXPECT_EQ(fileAnswers(*api_).size(), kClient.size());
}

TEST_F(MirrorReleaseTest, AMirrorWithWrongBytesIsPassedOverForTheNextMirror) {
  writeRelease("other", otherRelease());
  writeRelease("copy", kClient);
  const auto other = serve("other", "other");
  const auto copy = serve("copy", "copy");
  const auto outcome = patch({other->apiBase(), copy->apiBase()});
  EXPECT_EQ(outcome.value("ok", false), true) << outcome;
  expectInstalled();
  // Skipped once it has sent two wrong copies; the workers may have asked it for all three first.
  EXPECT_GE(fileAnswers(*other).size(), 2u);
  EXPECT_LE(fileAnswers(*other).size(), kClient.size());
  EXPECT_EQ(fileAnswers(*copy).size(), kClient.size());
  EXPECT_TRUE(fileAnswers(*api_).empty());
}

// A mirror that sends a little all the time is never silent for the stall time-out, but slower
// than the floor: it fails like a stalled one and the API base resumes what it sent.
TEST_F(MirrorReleaseTest, AMirrorSlowerThanTheFloorPassesTheFileOn) {
  writeRelease("copy", kClient);
  const auto slow = std::make_unique<NginxServer>(
      dir_.file("nginx-slow"), NginxOptions{dir_.file("copy"), "limit_rate 1k;"});
  const auto outcome = patch({slow->apiBase()}, {"--stall-timeout", "1"});
  EXPECT_EQ(outcome.value("ok", false), true) << outcome;
  expectInstalled();
  const auto fromBase = fileAnswers(*api_);
  EXPECT_EQ(fromBase, std::vector<std::string>{"206 /api/patch/files/Veyl.exe"})
      << "only the large file, resumed";
}

// A refused first mirror leaves the delta to the API base: only the chunks around the change
// cross, in closed ranges, rather than the whole file.
TEST_F(MirrorReleaseTest, ARefusedMirrorLeavesTheDeltaToTheAPIBase) {
  const std::string old = noise(10u << 20, 7);
  std::string fresh = old;
  fresh.replace(5u << 20, 1000, noise(1000, 8));
  writeRelease("delta", {{"data/big.pak", fresh}});
  const Finished published =
      runTool(publishToolArgv({"--root", dir_.file("delta/files"), "--version", "2.0", "--out",
                               dir_.file("delta/manifest.json")}));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  api_ = serve("api-delta", "delta");
  fs::create_directories(dir_.file("client/data"));
  writeBytes(dir_.file("client/data/big.pak"), old);

  const auto outcome = patch({refusedBaseURL()});
  EXPECT_EQ(outcome.value("ok", false), true) << outcome;
  EXPECT_TRUE(readBytes(dir_.file("client/data/big.pak")) == fresh);
  std::int64_t sent = 0;
  for (const AccessEntry& e : api_->accessLog()) {
    if (!e.uri.starts_with("/api/patch/files/")) continue;
    EXPECT_EQ(e.status, 206) << e.range;
    EXPECT_FALSE(e.range.empty() || e.range.ends_with("-")) << "a whole download: " << e.range;
    sent += e.bodyBytes;
  }
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 1 << 20) << "only the chunks around the change";
}

}  // namespace
}  // namespace qor::testing
