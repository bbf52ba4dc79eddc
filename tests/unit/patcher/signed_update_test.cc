// Update runs with a release key against a patch service that signs its manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/sha256.h"
#include "patcher/errors.h"
#include "patcher/manifest.h"
#include "patcher/release_record.h"
#include "patcher/signature.h"
#include "patcher/update.h"
#include "support/loop_http_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// A patch service that serves its manifest as qor-publish writes it, the signature of those
// bytes at "manifest.sig", and the files. Faults: other manifest bytes than were signed, another
// signature, or a status for the signature.
class SigningService {
 public:
  explicit SigningService(std::string keyPath) : keyPath_(std::move(keyPath)) {
    http_.route("/api/patch/manifest", [this](testing::LoopExchange& exchange) {
      std::lock_guard lock(mu_);
      const std::string ifNoneMatch = exchange.request().header("if-none-match");
      requests_.push_back("manifest " + ifNoneMatch);
      if (ifNoneMatch == etag_ || frozen_) {
        exchange.respond(304, "", "text/plain", {{"ETag", etag_}});
        return;
      }
      exchange.respond(200, served_, "application/json", {{"ETag", etag_}});
    });
    http_.route("/api/patch/manifest.sig", [this](testing::LoopExchange& exchange) {
      std::lock_guard lock(mu_);
      requests_.push_back("signature");
      if (!signatureAnswers_.empty()) {
        const auto [status, body] = signatureAnswers_.front();
        signatureAnswers_.erase(signatureAnswers_.begin());
        exchange.respond(status, body, "text/plain");
        return;
      }
      exchange.respond(200, signature_ + "\n", "text/plain");
    });
    http_.route("*", [this](testing::LoopExchange& exchange) {
      static constexpr std::string_view kFiles = "/api/patch/files/";
      const std::string& path = exchange.request().path;
      if (path.rfind(kFiles, 0) != 0 || path.size() == kFiles.size()) {
        exchange.respond(404, "");
        return;
      }
      const std::string name =
          testing::percentDecoded(std::string_view(path).substr(kFiles.size()));
      std::lock_guard lock(mu_);
      requests_.push_back("file " + name);
      const auto found = files_.find(name);
      if (found == files_.end()) {
        exchange.respond(404, "");
        return;
      }
      exchange.respond(200, found->second, "application/octet-stream");
    });
    http_.start();
  }

  // A release as served: its manifest's bytes, their signature, its tag and its files.
  struct Published {
    std::string text;
    std::string signature;
    std::string etag;
    std::map<std::string, std::string> files;
  };

  // Publishes and signs `files` as release `version`, numbered `release` (0: no number) and
  // expiring at `expires` (empty: never).
  Published publish(const std::string& version, const std::map<std::string, std::string>& files,
                    std::int64_t release = 0, const std::string& expires = "") {
    Manifest manifest{version, {}, release, expires};
    for (const auto& [path, content] : files) {
      const auto digest = sha256(content);
      manifest.Files.push_back(File{path, static_cast<std::int64_t>(content.size()),
                                    toHex(digest.data(), digest.size())});
    }
    const std::string text = encodeManifest(manifest) + "\n";
    auto signature = signWithKeyFile(keyPath_, text);
    if (!signature) throw std::runtime_error(signature.error().message());
    std::lock_guard lock(mu_);
    files_ = files;
    served_ = text;
    signature_ = *signature;
    etag_ = "\"" + version + "\"";
    return Published{served_, signature_, etag_, files_};
  }

  // Serves an earlier release again, as it was.
  void serve(const Published& published) {
    std::lock_guard lock(mu_);
    files_ = published.files;
    served_ = published.text;
    signature_ = published.signature;
    etag_ = published.etag;
  }
  // Answers every manifest request with a 304, tag or not.
  void freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
  }

  // Serves `text` as the manifest from now on, with the signature of what was published.
  void serveManifestBytes(const std::string& text) {
    std::lock_guard lock(mu_);
    served_ = text;
  }
  std::string manifestBytes() {
    std::lock_guard lock(mu_);
    return served_;
  }
  // The next signature requests are answered with these, in order; then the real one.
  void answerSignatureWith(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    signatureAnswers_ = std::move(answers);
  }

  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  std::string url() const { return http_.url(); }

 private:
  const std::string keyPath_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string served_;
  std::string signature_;
  std::string etag_;
  bool frozen_ = false;
  std::vector<std::pair<int, std::string>> signatureAnswers_;
  std::vector<std::string> requests_;
  testing::LoopHttpServer http_;  // last: its threads use the members above
};

const std::map<std::string, std::string> kRelease1 = {{"Veyl.exe", "game v1"},
                                                      {"data/a.pak", std::string(5000, 'a')}};
const std::map<std::string, std::string> kRelease2 = {{"Veyl.exe", "game v2!"},
                                                      {"data/a.pak", std::string(5000, 'b')}};

struct Fixture {
  TempDir keys;
  std::string publicKey = *createSigningKey(keys.file("release.pem"));
  std::string otherKey = *createSigningKey(keys.file("other.pem"));
  SigningService service{keys.file("release.pem")};
  TempDir root;
  HttpClient http;
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days(std::chrono::December / 15 / 2026);

  Options options(const std::string& releaseKey) {
    Options o;
    o.APIBase = service.url();
    o.Root = root.path();
    o.HTTP = &http;
    o.RetryDelay = 50ms;
    o.ReleaseKey = releaseKey;
    o.Now = [this] { return now; };
    return o;
  }
  std::pair<RunResult, Status> run(const std::string& releaseKey) {
    return patcher::Run({}, options(releaseKey));
  }
  std::string cachePath() const { return root.file("userdata/patch-manifest.json"); }
  std::string releasePath() const { return root.file("userdata/patch-release.json"); }

  // Every file under the client folder with its bytes, the engine's own records included.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), root.path()).string();
      if (relative.ends_with(".lock")) continue;
      files[relative] = readBytes(entry.path().string());
    }
    return files;
  }
};

void expectHolds(const Fixture& fx, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) EXPECT_EQ(readBytes(fx.root.file(path)), content);
}

TEST(SignedUpdate, InstallsASignedReleaseAndReusesItsSignedCacheAfterA304) {
  Fixture fx;
  fx.service.publish("1", kRelease1);
  auto [first, status] = fx.run(fx.publicKey);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(first.Updated, 2);
  expectHolds(fx, kRelease1);
  auto requests = fx.service.takeRequests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "manifest ");
  EXPECT_EQ(requests[1], "signature");

  const Cached cached = loadCached(fx.cachePath());
  EXPECT_EQ(cached.Signed, fx.service.manifestBytes()) << "the exact bytes that were signed";
  EXPECT_FALSE(cached.Signature.empty());

  auto [again, reused] = fx.run(fx.publicKey);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(again.Version, "1");
  EXPECT_EQ(fx.service.takeRequests(), std::vector<std::string>{"manifest \"1\""})
      << "a 304 reuses the cached manifest, checked against its cached signature";
}

TEST(SignedUpdate, AMissingOrWrongSignatureChangesNothingOnDisk) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fault;
    bool useOtherKey = false;
    int manifestRequests;  // 2: the mismatch was retried once
  };
  const Case cases[] = {
      {"manifest tampered by one byte",
       [](Fixture& fx) {
         std::string text = fx.service.manifestBytes();
         text[text.find("\"2\"") + 1] = '3';
         fx.service.serveManifestBytes(text);
       },
       false, 2},
      {"signature missing",
       [](Fixture& fx) {
         fx.service.answerSignatureWith({{404, "no"}, {404, "no"}});
       },
       false, 1},
      {"signature of another key", [](Fixture&) {}, true, 2},
      {"signature not base64",
       [](Fixture& fx) {
         fx.service.answerSignatureWith({{200, "!!"}, {200, "!!"}});
       },
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.service.publish("1", kRelease1);
    ASSERT_TRUE(fx.run(fx.publicKey).second);
    const auto before = fx.snapshot();
    fx.service.publish("2", kRelease2);
    c.fault(fx);
    fx.service.takeRequests();

    auto [result, status] = fx.run(c.useOtherKey ? fx.otherKey : fx.publicKey);
    ASSERT_FALSE(status);
    EXPECT_STREQ(failureCode(status.error()), "untrusted") << status.error().message();
    EXPECT_EQ(result.Updated, 0);
    EXPECT_EQ(fx.snapshot(), before) << "no file, cache or index may change";
    int manifestRequests = 0;
    for (const std::string& request : fx.service.takeRequests()) {
      EXPECT_FALSE(request.starts_with("file ")) << request;
      manifestRequests += request.starts_with("manifest") ? 1 : 0;
    }
    EXPECT_EQ(manifestRequests, c.manifestRequests);
  }
}

TEST(SignedUpdate, ASignatureOfTheReleaseBeingSwitchedIsRetriedOnce) {
  Fixture fx;
  fx.service.publish("1", kRelease1);
  const std::string oldSignature =
      *signWithKeyFile(fx.keys.file("release.pem"), fx.service.manifestBytes());
  fx.service.publish("2", kRelease2);
  fx.service.answerSignatureWith({{200, oldSignature}});
  auto [result, status] = fx.run(fx.publicKey);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Version, "2");
  expectHolds(fx, kRelease2);
}

TEST(SignedUpdate, ACachedRecordThatCannotBeConfirmedIsFetchedAfresh) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> spoil;
  };
  const Case cases[] = {
      {"stored without a signature (an older launcher, or a run without a key)",
       [](Fixture& fx) {
         Cached cached = loadCached(fx.cachePath());
         ASSERT_TRUE(storeCached(fx.cachePath(), Cached{cached.ETag, cached.manifest}));
       }},
      {"its bytes changed",
       [](Fixture& fx) {
         Cached cached = loadCached(fx.cachePath());
         cached.Signed.insert(cached.Signed.size() - 1, " ");
         ASSERT_TRUE(storeCached(fx.cachePath(), cached));
       }},
      {"its signature from another key",
       [](Fixture& fx) {
         Cached cached = loadCached(fx.cachePath());
         cached.Signature = *signWithKeyFile(fx.keys.file("other.pem"), cached.Signed);
         ASSERT_TRUE(storeCached(fx.cachePath(), cached));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.service.publish("1", kRelease1);
    ASSERT_TRUE(fx.run(fx.publicKey).second);
    c.spoil(fx);
    fx.service.takeRequests();

    auto [result, status] = fx.run(fx.publicKey);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(result.Version, "1");
    auto requests = fx.service.takeRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "signature") << "the full answer was checked";
    EXPECT_EQ(requests[requests.size() - 2], "manifest ") << "asked for without a tag";
    EXPECT_FALSE(loadCached(fx.cachePath()).Signature.empty()) << "stored with its signature";
  }
}

TEST(SignedUpdate, WithoutAKeyNoSignatureIsAskedForAndTheCacheKeepsItsForm) {
  Fixture fx;
  fx.service.publish("1", kRelease1);
  fx.service.answerSignatureWith({{404, "no"}});
  auto [result, status] = fx.run("");
  ASSERT_TRUE(status) << status.error().message();
  expectHolds(fx, kRelease1);
  for (const std::string& request : fx.service.takeRequests()) {
    EXPECT_NE(request, "signature");
  }
  EXPECT_TRUE(readBytes(fx.cachePath()).starts_with(R"({"etag":"\"1\"","manifest":{)"));
}

// A signed manifest stays valid for ever: without the release record, a server could serve an
// older release again, or keep a player on one by answering 304 for ever.
TEST(SignedUpdate, AnOlderFrozenOrExpiredReleaseIsRefusedBeforeAnythingChanges) {
  const std::string inADay = "2026-12-16T00:00:00Z";
  struct Case {
    const char* name;
    // Makes the service serve the fault; `older` is release 1 as it was once served.
    std::function<void(Fixture&, const SigningService::Published& older)> fault;
    const char* error;
    bool freshRequest;  // the last manifest request went without a tag
  };
  const Case cases[] = {
      {"an older release replayed",
       [](Fixture& fx, const SigningService::Published& older) { fx.service.serve(older); },
       "manifest: release 1 is older than release 2 already installed", false},
      {"the same number with other bytes",
       [](Fixture& fx, const SigningService::Published&) {
         fx.service.publish("2-other", kRelease1, 2);
       },
       "manifest: release 2 differs from the release 2 already installed", false},
      {"a manifest without a number",
       [](Fixture& fx, const SigningService::Published&) { fx.service.publish("3", kRelease1); },
       "manifest: no release number, but release 2 is already installed", false},
      {"a later release past its expiry",
       [](Fixture& fx, const SigningService::Published&) {
         fx.service.publish("3", kRelease1, 3, "2026-12-14T23:59:59Z");
       },
       "manifest: release 3 expired at 2026-12-14T23:59:59Z", false},
      {"an expiry that cannot be read",
       [](Fixture& fx, const SigningService::Published&) {
         fx.service.publish("3", kRelease1, 3, "tomorrow");
       },
       "manifest: release 3 has an unreadable expiry \"tomorrow\"", false},
      {"a 304 for ever once the installed release expired",
       [&inADay](Fixture& fx, const SigningService::Published&) {
         fx.service.publish("2", kRelease2, 2, inADay);
         fx.service.freeze();
         fx.now += std::chrono::hours(25);
       },
       "manifest: 304 to a request without a tag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    const auto older = fx.service.publish("1", kRelease1, 1);
    ASSERT_TRUE(fx.run(fx.publicKey).second);
    fx.service.publish("2", kRelease2, 2, inADay);
    auto [installed, status] = fx.run(fx.publicKey);
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(installed.Version, "2");
    const auto before = fx.snapshot();
    c.fault(fx, older);
    fx.service.takeRequests();

    auto [result, refused] = fx.run(fx.publicKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_STREQ(failureCode(refused.error()), "untrusted");
    EXPECT_EQ(result.Updated, 0);
    EXPECT_EQ(fx.snapshot(), before) << "no file, cache, index or record may change";
    const auto requests = fx.service.takeRequests();
    std::string lastManifest;
    for (const std::string& request : requests) {
      EXPECT_FALSE(request.starts_with("file ")) << request;
      if (request.starts_with("manifest")) lastManifest = request;
    }
    EXPECT_EQ(lastManifest == "manifest ", c.freshRequest) << lastManifest;
  }
}

TEST(SignedUpdate, ReleaseNumbersGrowAndAnUnexpiredCacheIsReused) {
  Fixture fx;
  fx.service.publish("1", kRelease1);
  ASSERT_TRUE(fx.run(fx.publicKey).second) << "a first manifest without a number is taken";
  EXPECT_FALSE(fs::exists(fx.releasePath())) << "nothing to record yet";

  const auto second = fx.service.publish("2", kRelease2, 2, "2026-12-16T00:00:00Z");
  ASSERT_TRUE(fx.run(fx.publicKey).second);
  expectHolds(fx, kRelease2);
  const auto digest = sha256(second.text);
  EXPECT_EQ(loadReleaseRecord(fx.releasePath()),
            (ReleaseRecord{2, toHex(digest.data(), digest.size())}));

  fx.service.takeRequests();
  fx.now += std::chrono::hours(23);
  ASSERT_TRUE(fx.run(fx.publicKey).second) << "the same release again, before its expiry";
  EXPECT_EQ(fx.service.takeRequests(), std::vector<std::string>{"manifest \"2\""});

  fx.now += std::chrono::hours(2);
  fx.service.publish("3", kRelease1, 3, "2026-12-20T00:00:00Z");
  auto [result, status] = fx.run(fx.publicKey);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Version, "3") << "an operator's revert is a new, higher release";
  expectHolds(fx, kRelease1);
  EXPECT_EQ(loadReleaseRecord(fx.releasePath()).Release, 3);
}

TEST(SignedUpdate, WithoutAKeyReleaseNumbersAreRecordedButNothingIsRefused) {
  Fixture fx;
  const auto older = fx.service.publish("1", kRelease1, 1);
  ASSERT_TRUE(fx.run("").second);
  fx.service.publish("2", kRelease2, 2, "2026-12-01T00:00:00Z");
  ASSERT_TRUE(fx.run("").second) << "an expiry binds only a signed release";
  EXPECT_EQ(loadReleaseRecord(fx.releasePath()), (ReleaseRecord{2, ""}));

  fx.service.serve(older);
  auto [result, status] = fx.run("");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Version, "1");
  expectHolds(fx, kRelease1);
  EXPECT_EQ(loadReleaseRecord(fx.releasePath()).Release, 2) << "an older number never lowers it";
}

TEST(SignedUpdate, A304ToARequestWithoutATagIsNoAnswer) {
  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with a key" : "without a key");
    Fixture fx;
    fx.service.publish("1", kRelease1);
    fx.service.freeze();
    auto [result, status] = fx.run(withKey ? fx.publicKey : "");
    ASSERT_FALSE(status);
    EXPECT_STREQ(failureCode(status.error()), withKey ? "untrusted" : "offline")
        << status.error().message();
    EXPECT_EQ(result.Version, "");
  }
}

TEST(SignedUpdate, AKeyThatIsNotBase64Of32BytesFailsUntrusted) {
  Fixture fx;
  fx.service.publish("1", kRelease1);
  auto [result, status] = fx.run("not a key");
  ASSERT_FALSE(status);
  EXPECT_STREQ(failureCode(status.error()), "untrusted");
  EXPECT_TRUE(fx.service.takeRequests().empty());
}

}  // namespace
}  // namespace qor::patcher
