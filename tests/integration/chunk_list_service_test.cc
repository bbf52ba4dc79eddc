// The chunk lists of a release made by qor-publish, served by a real nginx with the production
// patch-service config: found by the escaped manifest path whatever characters the name holds,
// refused for files without one, and the ranges of a file that a delta update asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "nginx_server.h"
#include "patcher/chunk_list.h"
#include "support/child_process.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "tool_command.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

const std::size_t kLarge = static_cast<std::size_t>(patcher::kChunkListMinFileSize);

// Large files under names that must be escaped in a URL, and a small one.
const std::map<std::string, std::string>& client() {
  static const std::map<std::string, std::string> files = {
      {"data/a b%.pak", noise(kLarge + 1000, 1)},
      {"data/#1 ü.pak", noise(kLarge, 2)},
      {"small.ini", "x"},
  };
  return files;
}

class ChunkListServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers may run as another user: everything they read must be world-readable.
    ::chmod(dir_.path().c_str(), 0755);
    for (const auto& [path, content] : client()) {
      fs::create_directories(fs::path(release() + "/files/" + path).parent_path());
      writeBytes(release() + "/files/" + path, content);
    }
    const Finished published =
        runTool(publishToolArgv({"--root", release() + "/files", "--version", "1.0", "--out",
                                 release() + "/manifest.json"}));
    ASSERT_EQ(published.exitCode, 0) << published.err;
    nginx_ = std::make_unique<NginxServer>(dir_.file("nginx"), NginxOptions{release(), ""});
  }

  std::string release() const { return dir_.file("srv/release"); }

  std::pair<HttpResponse, std::string> get(
      const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto answer =
        http_.getBody(HttpRequest{nginx_->apiBase() + target, std::move(headers)}, {}, 64u << 20);
    EXPECT_TRUE(answer) << target << ": " << answer.error().message();
    return answer ? *answer : std::pair<HttpResponse, std::string>{};
  }

  TempDir dir_;
  HttpClient http_;
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(ChunkListServiceTest, ServesTheListOfEveryLargeFileByItsEscapedPath) {
  for (const std::string path : {"data/a b%.pak", "data/#1 ü.pak"}) {
    SCOPED_TRACE(path);
    const auto [response, body] = get(patcher::chunkListTarget(path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("cache-control"), "no-cache");
    EXPECT_EQ(response.header("content-type").rfind("application/json", 0), 0u)
        << response.header("content-type");
    EXPECT_EQ(body, readBytes(release() + "/" + patcher::chunkListFile(path)));
    auto list = patcher::decodeChunkList(body);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->Size, static_cast<std::int64_t>(client().at(path).size()));
    EXPECT_LE(static_cast<std::int64_t>(body.size()), patcher::maxChunkListBytes(list->Size));
  }
  // Without gzip asked for, none is given.
  const auto [plain, text] = get(patcher::chunkListTarget("data/a b%.pak"));
  EXPECT_EQ(plain.header("content-encoding"), "");
}

TEST_F(ChunkListServiceTest, RefusesWhatIsNoChunkList) {
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {patcher::chunkListTarget("small.ini"), 404},  // too small for a list
      {patcher::chunkListTarget("missing.pak"), 404},
      {"/api/patch/chunks/", 404},
      {"/api/patch/chunks/data", 404},                    // a folder of lists
      {"/api/patch/chunks/data/a%20b%25.pak.json", 404},  // the file name, not the manifest path
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target).first.status, c.status) << c.target;
  auto posted = http_.post(
      HttpRequest{nginx_->apiBase() + patcher::chunkListTarget("data/a b%.pak"), {}}, "x", {},
      HttpHandler{.onResponse = {}, .onBody = [](std::string_view) { return Status{}; }});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 403);
}

TEST_F(ChunkListServiceTest, ServesTheRangesOfAChunk) {
  const std::string& content = client().at("data/a b%.pak");
  auto list = patcher::decodeChunkList(get(patcher::chunkListTarget("data/a b%.pak")).second);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_GE(list->Chunks.size(), 3u);
  const patcher::Chunk& chunk = list->Chunks[1];
  const std::string range = "bytes=" + std::to_string(chunk.Offset) + "-" +
                            std::to_string(chunk.Offset + chunk.Length - 1);
  const auto [response, body] = get("/api/patch/files/data/a%20b%25.pak", {{"Range", range}});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(body, content.substr(static_cast<std::size_t>(chunk.Offset),
                                 static_cast<std::size_t>(chunk.Length)));
}

}  // namespace
}  // namespace qor::testing
