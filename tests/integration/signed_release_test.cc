// Signed releases through a real nginx serving the production patch-service config: qor-publish
// signs, qor-patch --release-key installs and re-checks with a 304, and a tampered or unsigned
// release, an older one served again or one past its expiry changes nothing in the client folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/time.h"
#include "nginx_server.h"
#include "patcher/manifest.h"
#include "patcher/signature.h"
#include "support/child_process.h"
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

    const Finished key = runTool(publishToolArgv({"--new-key", dir_.file("release.pem")}));
    ASSERT_EQ(key.exitCode, 0) << key.err;
    publicKey_ = lastLine(key.out);
    const Finished published = runTool(
        publishToolArgv({"--root", release() + "/files", "--version", "1.0", "--out",
                         release() + "/manifest.json", "--sign-key", dir_.file("release.pem")}));
    ASSERT_EQ(published.exitCode, 0) << published.err;
    nginx_ = std::make_unique<NginxServer>(dir_.file("nginx"),
                                           NginxOptions{dir_.file("srv/current"), ""});
  }

  std::string release() const { return dir_.file("srv/releases/1.0"); }
  std::string client() const { return dir_.file("client"); }

  // Publishes `files` as the signed release folder srv/releases/<name>; `options` are added to
  // qor-publish's.
  void publishRelease(const std::string& name, const std::map<std::string, std::string>& files,
                      const std::vector<std::string>& options) {
    const std::string folder = dir_.file("srv/releases/" + name);
    for (const auto& [path, content] : files) {
      fs::create_directories(fs::path(folder + "/files/" + path).parent_path());
      writeBytes(folder + "/files/" + path, content);
    }
    std::vector<std::string> argv =
        publishToolArgv({"--root", folder + "/files", "--version", name, "--out",
                         folder + "/manifest.json", "--sign-key", dir_.file("release.pem")});
    argv.insert(argv.end(), options.begin(), options.end());
    const Finished published = runTool(argv);
    ASSERT_EQ(published.exitCode, 0) << published.err;
  }

  // Copies release `from` to `to` with its manifest changed by `edit` and signed again, as an
  // operator's own tooling could. Dated `age` from now, so that nginx tags it apart.
  void resign(const std::string& from, const std::string& to,
              const std::function<void(patcher::Manifest&)>& edit) {
    const std::string source = dir_.file("srv/releases/" + from);
    const std::string target = dir_.file("srv/releases/" + to);
    fs::copy(source, target, fs::copy_options::recursive);
    auto manifest = patcher::decodeManifest(readBytes(source + "/manifest.json"));
    ASSERT_TRUE(manifest) << manifest.error().message();
    edit(*manifest);
    const std::string text = patcher::encodeManifest(*manifest) + "\n";
    auto signature = patcher::signWithKeyFile(dir_.file("release.pem"), text);
    ASSERT_TRUE(signature) << signature.error().message();
    writeBytes(target + "/manifest.json", text);
    writeBytes(target + "/manifest.json.sig", *signature + "\n");
    for (const char* name : {"/manifest.json", "/manifest.json.sig"}) {
      ::chmod((target + name).c_str(), 0644);
    }
    fs::last_write_time(target + "/manifest.json",
                        fs::file_time_type::clock::now() + std::chrono::hours(++dated_));
  }

  // Points "current" at srv/releases/<name> in one rename, as an operator switches releases.
  void switchTo(const std::string& name) {
    const std::string fresh = dir_.file("srv/current.new");
    fs::remove(fresh);
    fs::create_directory_symlink("releases/" + name, fresh);
    fs::rename(fresh, dir_.file("srv/current"));
  }

  // qor-patch with the release key (none when `key` is empty); the outcome line.
  nlohmann::json patch() { return patch(publicKey_); }
  nlohmann::json patch(const std::string& key) {
    std::vector<std::string> argv =
        patchToolArgv({"--root", client(), "--api", nginx_->apiBase(), "--progress", "none"});
    if (!key.empty()) argv.insert(argv.end(), {"--release-key", key});
    const Finished run = runTool(argv);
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
  int dated_ = 0;
};

const std::map<std::string, std::string> kOlder = {
    {"Veyl.exe", std::string(300'000, 'o')},
    {"data/a b.pak", "old map"},
    {"readme.txt", "hello"},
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

// A signed manifest stays valid for ever: the client folder's release record is what stops a
// server from taking players back to an older release or holding them on an expired one.
TEST_F(SignedReleaseTest, AnOlderSameNumberedOrExpiredReleaseChangesNothingOnDisk) {
  publishRelease("r1", kOlder, {"--release", "1"});
  publishRelease("r2", kClient, {"--release", "2", "--expires", "30"});
  publishRelease("r2-other", kOlder, {"--release", "2"});
  resign("r1", "r1-unsigned", [](patcher::Manifest&) {});
  fs::remove(dir_.file("srv/releases/r1-unsigned/manifest.json.sig"));
  resign("r2", "r3-expired", [](patcher::Manifest& manifest) {
    manifest.Release = 3;
    manifest.Expires = "2026-01-01T00:00:00Z";
  });
  resign("r2", "r3-unnumbered", [](patcher::Manifest& manifest) { manifest.Release = 0; });

  struct Case {
    const char* name;
    const char* release;  // what "current" is switched to after release 2 is installed
    const char* error;
  };
  const Case cases[] = {
      {"an older release served again", "r1",
       "manifest: release 1 is older than release 2 already installed"},
      {"the same number with other bytes", "r2-other",
       "manifest: release 2 differs from the release 2 already installed"},
      {"an older release without its signature", "r1-unsigned",
       "patcher: manifest not signed by the release key: signature: 404 Not Found"},
      {"a later release past its expiry", "r3-expired",
       "manifest: release 3 expired at 2026-01-01T00:00:00Z"},
      {"a manifest without a number", "r3-unnumbered",
       "manifest: no release number, but release 2 is already installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client());
    fs::create_directories(client());
    switchTo("r2");
    const auto installed = patch();
    ASSERT_EQ(installed.value("ok", false), true) << installed;
    ASSERT_EQ(installed.value("version", ""), "r2") << installed;
    const auto before = snapshot();

    switchTo(c.release);
    const std::size_t logged = nginx_->accessLog().size();
    const auto outcome = patch();
    EXPECT_EQ(outcome.value("ok", true), false) << outcome;
    EXPECT_EQ(outcome.value("code", ""), "untrusted") << outcome;
    EXPECT_EQ(outcome.value("error", ""), c.error) << outcome;
    EXPECT_EQ(snapshot(), before) << "no file, cache, index or record may change";
    for (const std::string& uri : urisSince(logged)) {
      EXPECT_EQ(uri.find("/api/patch/files/"), std::string::npos) << uri;
    }
  }
}

TEST_F(SignedReleaseTest, AFirstManifestWithoutANumberInstallsAndAnUnsignedRunRefusesNothing) {
  resign("1.0", "unnumbered", [](patcher::Manifest& manifest) { manifest.Release = 0; });
  switchTo("unnumbered");
  const auto first = patch();
  EXPECT_EQ(first.value("ok", false), true) << first;

  // Without a key the numbers are only recorded: an older release goes in as before.
  publishRelease("r1", kOlder, {"--release", "1"});
  publishRelease("r2", kClient, {"--release", "2"});
  switchTo("r2");
  ASSERT_EQ(patch("").value("ok", false), true);
  switchTo("r1");
  const auto older = patch("");
  EXPECT_EQ(older.value("ok", false), true) << older;
  EXPECT_EQ(older.value("version", ""), "r1") << older;
  for (const auto& [path, content] : kOlder) EXPECT_EQ(readBytes(client() + "/" + path), content);
}

// A cached manifest past its expiry is not reused on a 304: the next request goes without a
// tag, and the release it brings back is judged afresh.
TEST_F(SignedReleaseTest, AnExpiredCachedManifestIsAskedForWithoutATag) {
  const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(2);
  resign("1.0", "soon", [soon](patcher::Manifest& manifest) {
    manifest.Release = 5;
    manifest.Expires = formatRFC3339(
        Timestamp{.utc = std::chrono::floor<std::chrono::seconds>(soon), .isZero = false});
  });
  switchTo("soon");
  const auto installed = patch();
  ASSERT_EQ(installed.value("ok", false), true) << installed;
  const auto before = snapshot();
  std::this_thread::sleep_until(soon + std::chrono::seconds(1));

  const std::size_t logged = nginx_->accessLog().size();
  const auto outcome = patch();
  EXPECT_EQ(outcome.value("code", ""), "untrusted") << outcome;
  EXPECT_TRUE(outcome.value("error", "").starts_with("manifest: release 5 expired at ")) << outcome;
  EXPECT_EQ(snapshot(), before);
  const auto log = nginx_->accessLog();
  ASSERT_GT(log.size(), logged);
  EXPECT_EQ(log[logged].uri, "/api/patch/manifest");
  EXPECT_EQ(log[logged].status, 200);
  EXPECT_EQ(log[logged].ifNoneMatch, "") << "an expired record is not offered for a 304";
}

}  // namespace
}  // namespace qor::testing
