// Signed releases through a real nginx serving the production patch-service config: qor-publish
// signs, qor-patch --release-key installs and re-checks with a 304, and a tampered or unsigned
// release changes nothing in the client folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "nginx_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kClient = {
    {"Veyl.exe", std::string(300'000, 'v')},
    {"data/a b.pak", "map data"},
    {"readme.txt", "hello"},
};

class SignedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers may run as another user: everything they read must be world-readable.
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(release() + "/files");
    fs::create_directories(client());
    for (const auto& [path, content] : kClient) {
      fs::create_directories(fs::path(release() + "/files/" + path).parent_path());
      writeBytes(release() + "/files/" + path, content);
    }
    fs::create_directory_symlink("releases/1.0", dir_.file("srv/current"));

    const Finished key = runTool({QOR_PUBLISH_TOOL, "--new-key", dir_.file("release.pem")});
    ASSERT_EQ(key.exitCode, 0) << key.err;
    publicKey_ = lastLine(key.out);
    const Finished published =
        runTool({QOR_PUBLISH_TOOL, "--root", release() + "/files", "--version", "1.0", "--out",
                 release() + "/manifest.json", "--sign-key", dir_.file("release.pem")});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    nginx_ = std::make_unique<NginxServer>(dir_.file("nginx"),
                                           NginxOptions{dir_.file("srv/current"), ""});
  }

  std::string release() const { return dir_.file("srv/releases/1.0"); }
  std::string client() const { return dir_.file("client"); }

  // qor-patch with the release key; the outcome line.
  nlohmann::json patch() {
    const Finished run = runTool({QOR_PATCH_TOOL, "--root", client(), "--api", nginx_->apiBase(),
                                  "--progress", "none", "--release-key", publicKey_});
    auto outcome = nlohmann::json::parse(lastLine(run.out), nullptr, false);
    EXPECT_TRUE(outcome.is_object()) << run.out << run.err;
    return outcome;
  }

  // Every file of the client folder and its bytes, the launcher's records included.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(client())) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), client()).string()] = readBytes(entry.path().string());
      }
    }
    return files;
  }

  std::vector<std::string> urisSince(std::size_t first) const {
    std::vector<std::string> uris;
    const auto log = nginx_->accessLog();
    for (std::size_t i = first; i < log.size(); ++i) {
      uris.push_back(std::to_string(log[i].status) + " " + log[i].uri);
    }
    return uris;
  }

  TempDir dir_;
  std::string publicKey_;
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(SignedReleaseTest, ServesTheSignatureLikeTheManifest) {
  HttpClient http;
  auto answer =
      http.getBody(HttpRequest{nginx_->apiBase() + "/api/patch/manifest.sig", {}}, {}, 1 << 20);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->first.status, 200);
  EXPECT_EQ(answer->first.header("cache-control"), "no-cache");
  EXPECT_EQ(answer->second, readBytes(release() + "/manifest.json.sig"));

  fs::remove(release() + "/manifest.json.sig");
  auto missing =
      http.getBody(HttpRequest{nginx_->apiBase() + "/api/patch/manifest.sig", {}}, {}, 1 << 20);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->first.status, 404);
}

TEST_F(SignedReleaseTest, InstallsThenReusesTheSignedManifestOnA304) {
  const auto first = patch();
  EXPECT_EQ(first.value("ok", false), true) << first;
  EXPECT_EQ(first.value("updated", -1), 3) << first;
  for (const auto& [path, content] : kClient) EXPECT_EQ(readBytes(client() + "/" + path), content);
  const auto firstUris = urisSince(0);
  ASSERT_GE(firstUris.size(), 2u);
  EXPECT_EQ(firstUris[0], "200 /api/patch/manifest");
  EXPECT_EQ(firstUris[1], "200 /api/patch/manifest.sig");

  const auto second = patch();
  EXPECT_EQ(second.value("ok", false), true) << second;
  EXPECT_EQ(urisSince(firstUris.size()), std::vector<std::string>{"304 /api/patch/manifest"});
}

TEST_F(SignedReleaseTest, ATamperedOrUnsignedReleaseChangesNothingOnDisk) {
  ASSERT_EQ(patch().value("ok", false), true);
  const auto installed = snapshot();

  // nginx tags the manifest with its time and length: each change is dated later, so that
  // the manifest is served in full rather than answered with a 304.
  struct Case {
    const char* name;
    void (*spoil)(const std::string& release);
    int manifestRequests;  // a mismatch is tried twice
  };
  const Case cases[] = {
      {"one byte of the manifest changed",
       [](const std::string& release) {
         std::string text = readBytes(release + "/manifest.json");
         text.replace(text.find("\"1.0\""), 5, "\"1.1\"");
         writeBytes(release + "/manifest.json", text);
         ::chmod((release + "/manifest.json").c_str(), 0644);
         fs::last_write_time(release + "/manifest.json",
                             fs::file_time_type::clock::now() + std::chrono::seconds(10));
       },
       2},
      {"a manifest without its signature",
       [](const std::string& release) {
         fs::remove(release + "/manifest.json.sig");
         fs::last_write_time(release + "/manifest.json",
                             fs::file_time_type::clock::now() + std::chrono::seconds(20));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(release());
    const std::size_t logged = nginx_->accessLog().size();
    const auto outcome = patch();
    EXPECT_EQ(outcome.value("ok", true), false) << outcome;
    EXPECT_EQ(outcome.value("code", ""), "untrusted") << outcome;
    EXPECT_EQ(snapshot(), installed) << "no file, cache or index may change";
    int manifests = 0;
    for (const std::string& uri : urisSince(logged)) {
      EXPECT_EQ(uri.find("/api/patch/files/"), std::string::npos) << uri;
      manifests += uri.ends_with("/api/patch/manifest") ? 1 : 0;
    }
    EXPECT_EQ(manifests, c.manifestRequests);
  }
}

}  // namespace
}  // namespace qor::testing
