// The update engine's command-line tool against a real nginx serving the production
// patch-service config: a full install and an unchanged re-check, a download killed in the
// middle and resumed, one killed while its verified files are put in place, a large file updated
// by its changed chunks (and killed in the middle of that), and a switch of the "current" release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/sha256.h"
#include "nginx_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool_command.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the partial file exists and holds at least `bytes`.
bool partialHolds(const std::string& partial, std::int64_t bytes) {
  std::error_code missing;
  const auto size = fs::file_size(partial, missing);
  return !missing && static_cast<std::int64_t>(size) >= bytes;
}

// A client file made of reproducible pseudo-random bytes.
struct ClientFile {
  std::string path;  // "/"-separated, relative to the client folder
  std::int64_t size = 0;
  std::uint64_t seed = 0;
};

// Hands the content of `size` pseudo-random bytes drawn from `seed` to `sink`, 1 MiB at a time.
template <typename Sink>
void generate(std::int64_t size, std::uint64_t seed, Sink&& sink) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::int64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const auto chunk = std::min<std::int64_t>(left, block.size() * sizeof block[0]);
    sink(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(chunk));
    left -= chunk;
  }
}

void writePseudoRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  generate(size, seed, [&](const char* data, std::size_t count) {
    out.write(data, static_cast<std::streamsize>(count));
  });
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return hasher.hexDigest();
}

std::string sha256OfContent(const ClientFile& file) {
  Sha256 hasher;
  generate(file.size, file.seed,
           [&](const char* data, std::size_t count) { hasher.update(data, count); });
  return hasher.hexDigest();
}

// `size` pseudo-random bytes drawn from `seed`, in memory: for files built by editing others.
std::string pseudoRandom(std::int64_t size, std::uint64_t seed) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  generate(size, seed, [&](const char* data, std::size_t count) { out.append(data, count); });
  return out;
}

std::string sha256OfBytes(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hexDigest();
}

// What a tool printed and how it ended.
struct ToolRun {
  int exitCode = -1;
  nlohmann::json result;  // the last stdout line, when it is JSON
  std::string output;     // stdout and stderr, for failure messages
};

ToolRun finish(ChildProcess& child) {
  const Finished finished = child.finish();
  ToolRun run;
  run.exitCode = finished.exitCode;
  run.output = finished.out + finished.err;
  std::istringstream lines(finished.out);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  run.result = nlohmann::json::parse(last, nullptr, /*allow_exceptions=*/false);
  return run;
}

// Watches one client file from another thread while updates run. Every distinct version of
// the file (inode, length, modification and change times) is hashed once, in full, through the
// descriptor opened to look at it; each must be one of the allowed contents. A file rewritten
// in place changes its times, so a half-written or mixed copy cannot hide behind an earlier
// check of the same inode.
class FileWatch {
 public:
  FileWatch(std::string path, std::set<std::string> allowedDigests, bool mayBeAbsent)
      : path_(std::move(path)),
        allowed_(std::move(allowedDigests)),
        mayBeAbsent_(mayBeAbsent),
        thread_([this](std::stop_token stop) { watch(stop); }) {}

  // Stops watching; call before reading the findings.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& violations() const { return violations_; }
  const std::set<std::string>& digestsSeen() const { return seen_; }

 private:
  using Version = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

  void watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      lookOnce();
      std::this_thread::sleep_for(2ms);
    }
    lookOnce();
  }

  void lookOnce() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      if (!mayBeAbsent_) note("the file was absent");
      return;
    }
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) return;  // replaced between open and stat: next round
    const Version version{info.st_dev, info.st_ino, info.st_size,
                          info.st_mtim.tv_sec * 1'000'000'000ll + info.st_mtim.tv_nsec,
                          info.st_ctim.tv_sec * 1'000'000'000ll + info.st_ctim.tv_nsec};
    if (!checked_.insert(version).second) return;
    Sha256 hasher;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
      hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    const std::string digest = hasher.hexDigest();
    seen_.insert(digest);
    if (!allowed_.contains(digest)) {
      note("held " + std::to_string(info.st_size) + " bytes of unexpected content");
    }
  }

  void note(const std::string& what) {
    if (violations_.size() < 10) violations_.push_back(path_ + ": " + what);
  }

  std::string path_;
  std::set<std::string> allowed_;
  bool mayBeAbsent_;
  std::set<Version> checked_;
  std::set<std::string> seen_;
  std::vector<std::string> violations_;
  std::jthread thread_;  // last: starts once everything it reads exists
};

// One test's world: a release store, an nginx serving its "current" release, a client folder.
class PatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers may run as another user: everything they read must be world-readable.
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(store());
    fs::create_directories(client());
  }

  std::string store() const { return dir_.file("srv/releases"); }
  std::string current() const { return dir_.file("srv/current"); }
  // A player's folder as Brazilian players name theirs: a space and an accent on the way.
  std::string client() const { return dir_.file("Jo\xC3\xA3o/Veyl Online"); }
  std::string clientFile(const std::string& path) const { return client() + "/" + path; }

  // Writes a release folder (files/ and the manifest of qor-publish) named after its version.
  void publish(const std::string& version, const std::vector<ClientFile>& files) {
    const std::string release = store() + "/" + version;
    for (const ClientFile& file : files) {
      writePseudoRandomFile(release + "/files/" + file.path, file.size, file.seed);
    }
    fs::create_directories(release + "/files");
    ChildProcess tool(publishToolArgv(
        {"--root", release + "/files", "--version", version, "--out", release + "/manifest.json"}));
    const ToolRun run = finish(tool);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(fs::exists(release + "/manifest.json")) << run.output;
  }

  // Points "current" at a release the way an operator does: a new symlink renamed over it.
  void switchTo(const std::string& version) {
    const std::string next = current() + ".next";
    fs::remove(next);
    fs::create_directory_symlink("releases/" + version, next);
    fs::rename(next, current());
  }

  NginxServer& startNginx(const std::string& extraHttp = "") {
    nginx_ = std::make_unique<NginxServer>(dir_.file("nginx"), NginxOptions{current(), extraHttp});
    return *nginx_;
  }

  std::unique_ptr<ChildProcess> startPatch() {
    return std::make_unique<ChildProcess>(
        patchToolArgv({"--root", client(), "--api", nginx_->apiBase(), "--progress", "none"}));
  }

  ToolRun patch() {
    auto tool = startPatch();
    return finish(*tool);
  }

  // nginx logs a transfer cut off by a kill only once it notices the closed connection: waits
  // (up to 20 s) for a logged request of `uri`, so that it is not taken for one of the next run,
  // and returns the log's length then.
  std::size_t logLengthOnceLogged(const std::string& uri) {
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;;) {
      const auto log = nginx_->accessLog();
      if (std::ranges::any_of(log, [&](const AccessEntry& entry) { return entry.uri == uri; })) {
        return log.size();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the cut-off transfer of " << uri << " was never logged";
        return log.size();
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Runs qor-patch and kills it with SIGKILL once `ready` holds (asked every 2 ms, for at most
  // 60 s); fails when the tool ended before.
  void killPatchOnce(const std::function<bool()>& ready) {
    auto tool = startPatch();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (tool->running() && std::chrono::steady_clock::now() < deadline && !ready()) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(tool->running()) << "qor-patch ended before it could be killed: " << tool->out()
                                 << tool->err();
    tool->kill(SIGKILL);
    EXPECT_EQ(tool->wait(), 128 + SIGKILL);
  }

  void expectClientHolds(const std::vector<ClientFile>& files) {
    for (const ClientFile& file : files) {
      SCOPED_TRACE(file.path);
      ASSERT_TRUE(fs::exists(clientFile(file.path)));
      EXPECT_EQ(fs::file_size(clientFile(file.path)), static_cast<std::uintmax_t>(file.size));
      EXPECT_EQ(sha256OfFile(clientFile(file.path)), sha256OfContent(file));
    }
  }

  std::vector<std::string> leftoverPartials() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(client())) {
      if (entry.path().string().ends_with(".qorpart")) found.push_back(entry.path().string());
    }
    return found;
  }

  TempDir dir_;
  std::unique_ptr<NginxServer> nginx_;
};

// `updated`: the number of files put in place, when the test can know it.
void expectSucceeded(const ToolRun& run, std::optional<std::int64_t> updated,
                     const std::string& version) {
  ASSERT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(run.result.is_object()) << run.output;
  EXPECT_EQ(run.result.value("ok", false), true) << run.output;
  if (updated) {
    EXPECT_EQ(run.result.value("updated", std::int64_t{-1}), *updated) << run.output;
  }
  EXPECT_EQ(run.result.value("version", ""), version) << run.output;
}

std::vector<AccessEntry> since(const std::vector<AccessEntry>& log, std::size_t first) {
  return {log.begin() + static_cast<std::ptrdiff_t>(std::min(first, log.size())), log.end()};
}

std::multiset<std::string> fileRequests(const std::vector<AccessEntry>& entries) {
  std::multiset<std::string> uris;
  for (const AccessEntry& entry : entries) {
    if (entry.uri.starts_with("/api/patch/files/")) uris.insert(entry.uri);
  }
  return uris;
}

// Names that must survive the engine's escaping and nginx's unescaping unchanged.
const std::vector<ClientFile> kAwkwardClient = {
    {"readme.txt", 1'200, 1},
    {"data/a b#c.pak", 70'000, 2},
    {"data/deep/er/still/nested.bin", 5'000, 3},
    {"empty.dat", 0, 4},
    {"video/intro movie.bik", 4 << 20, 5},
    {"m\xC3\xBAsica/can\xC3\xA7\xC3\xA3o.txt", 300, 6},
    {"odd/100% +plus;semi,comma's (1).txt", 42, 7},
};

TEST_F(PatchServiceTest, AnswersOnlyThePatchServiceWithItsHeaders) {
  publish("1.0.0", {{"readme.txt", 1'200, 1}, {"data/a b#c.pak", 70'000, 2}});
  switchTo("1.0.0");
  startNginx();
  HttpClient http;

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string cacheControl;  // expected "Cache-Control"; empty: not checked
  };
  const Case cases[] = {
      {"manifest", "/api/patch/manifest", {}, 200, "no-cache"},
      {"file", "/api/patch/files/readme.txt", {}, 200, "no-cache"},
      {"escaped name", "/api/patch/files/data/a%20b%23c.pak", {}, 200, "no-cache"},
      {"open range", "/api/patch/files/readme.txt", {{"Range", "bytes=1000-"}}, 206, "no-cache"},
      {"range past the end", "/api/patch/files/readme.txt", {{"Range", "bytes=1200-"}}, 416, ""},
      {"gzip is never applied to files",
       "/api/patch/files/readme.txt",
       {{"Accept-Encoding", "gzip"}},
       200,
       "no-cache"},
      {"missing file", "/api/patch/files/nothing.txt", {}, 404, ""},
      {"folder listing", "/api/patch/files/data/", {}, 403, ""},
      {"files root", "/api/patch/files/", {}, 403, ""},
      {"manifest by its file name", "/api/patch/manifest.json", {}, 404, ""},
      {"other name under the service", "/api/patch/status", {}, 404, ""},
      {"service root", "/api/patch/", {}, 404, ""},
      {"climbing out of files", "/api/patch/files/%2E%2E/manifest.json", {}, 404, ""},
      {"anything else", "/", {}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http.getBody(HttpRequest{nginx_->apiBase() + c.path, c.headers}, {}, 1 << 20);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto& [response, body] = *answer;
    EXPECT_EQ(response.status, c.status);
    if (!c.cacheControl.empty()) {
      EXPECT_EQ(response.header("cache-control"), c.cacheControl);
    }
    EXPECT_EQ(response.header("content-encoding"), "");
    if (c.status == 206) {
      EXPECT_EQ(response.header("content-range"), "bytes 1000-1199/1200");
      EXPECT_EQ(body.size(), 200u);
    }
  }

  auto manifest =
      http.getBody(HttpRequest{nginx_->apiBase() + "/api/patch/manifest", {}}, {}, 1 << 20);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->first.header("content-type").starts_with("application/json"));
  EXPECT_EQ(manifest->second, readBytes(store() + "/1.0.0/manifest.json"));
}

TEST_F(PatchServiceTest, InstallsEveryFileThenFindsNothingToDoWithA304) {
  publish("1.0.0", kAwkwardClient);
  switchTo("1.0.0");
  startNginx();

  const ToolRun first = patch();
  expectSucceeded(first, static_cast<std::int64_t>(kAwkwardClient.size()), "1.0.0");
  expectClientHolds(kAwkwardClient);
  EXPECT_TRUE(leftoverPartials().empty());

  const auto firstLog = nginx_->accessLog();
  ASSERT_FALSE(firstLog.empty());
  EXPECT_EQ(firstLog.front().uri, "/api/patch/manifest");
  EXPECT_EQ(firstLog.front().status, 200);
  EXPECT_EQ(fileRequests(firstLog).size(), kAwkwardClient.size());
  for (const AccessEntry& entry : firstLog) {
    EXPECT_EQ(entry.status, 200) << entry.uri;
    EXPECT_EQ(entry.range, "") << entry.uri;
  }

  const ToolRun second = patch();
  expectSucceeded(second, 0, "1.0.0");
  const auto secondLog = since(nginx_->accessLog(), firstLog.size());
  ASSERT_EQ(secondLog.size(), 1u);
  EXPECT_EQ(secondLog[0].uri, "/api/patch/manifest");
  EXPECT_EQ(secondLog[0].status, 304);
  EXPECT_NE(secondLog[0].ifNoneMatch, "");
}

TEST_F(PatchServiceTest, KilledDownloadResumesAndTheFileIsNeverHalfReplaced) {
  const ClientFile oldBig{"data/big.pak", 1 << 20, 100};
  const ClientFile newBig{"data/big.pak", 200 << 20, 101};
  const ClientFile fresh{"data/fresh.pak", 24 << 20, 102};
  const std::string partial = clientFile(newBig.path) + ".qorpart";
  publish("2.0.0", {newBig, fresh});
  switchTo("2.0.0");
  writePseudoRandomFile(clientFile(oldBig.path), oldBig.size, oldBig.seed);
  // Slow enough that the big file takes several seconds, so it can be killed in the middle.
  startNginx("limit_rate 40m;");

  const std::string oldDigest = sha256OfContent(oldBig);
  const std::string newDigest = sha256OfContent(newBig);
  FileWatch bigWatch(clientFile(newBig.path), {oldDigest, newDigest}, /*mayBeAbsent=*/false);
  FileWatch freshWatch(clientFile(fresh.path), {sha256OfContent(fresh)}, /*mayBeAbsent=*/true);

  ASSERT_NO_FATAL_FAILURE(killPatchOnce([&] { return partialHolds(partial, 50 << 20); }));
  const auto keptBytes = static_cast<std::int64_t>(fs::file_size(partial));
  ASSERT_GT(keptBytes, 0);
  ASSERT_LT(keptBytes, newBig.size);
  EXPECT_EQ(sha256OfFile(clientFile(oldBig.path)), oldDigest) << "the kill must leave the old copy";
  const std::size_t beforeResume = logLengthOnceLogged("/api/patch/files/data/big.pak");

  const ToolRun resumed = patch();
  bigWatch.stop();
  freshWatch.stop();
  // The fresh file may or may not have been finished before the kill.
  expectSucceeded(resumed, std::nullopt, "2.0.0");

  EXPECT_EQ(bigWatch.violations(), std::vector<std::string>{});
  EXPECT_EQ(freshWatch.violations(), std::vector<std::string>{});
  EXPECT_TRUE(bigWatch.digestsSeen().contains(oldDigest));
  expectClientHolds({newBig, fresh});
  EXPECT_TRUE(leftoverPartials().empty());

  bool sawResume = false;
  for (const AccessEntry& entry : since(nginx_->accessLog(), beforeResume)) {
    if (entry.uri != "/api/patch/files/data/big.pak") continue;
    EXPECT_EQ(entry.status, 206);
    EXPECT_EQ(entry.range, "bytes=" + std::to_string(keptBytes) + "-");
    EXPECT_EQ(entry.bodyBytes, newBig.size - keptBytes);
    sawResume = true;
  }
  EXPECT_TRUE(sawResume) << "the second run did not ask for the rest of data/big.pak";
}

// Verified files are put in place in groups: one flush, then the renames. A kill while a group
// waits or is being renamed leaves every file old or new; the resumed run reuses each verified
// copy that was left waiting, without asking for it again, and ends with the whole release.
TEST_F(PatchServiceTest, KilledDuringAGroupCommitLeavesEveryFileOldOrNewAndResumes) {
  constexpr int kFiles = 400;
  constexpr std::int64_t kNewSize = 64 << 10;
  std::vector<ClientFile> release;
  std::map<std::string, std::set<std::string>> allowed;  // digests each file may have
  for (int i = 0; i < kFiles; ++i) {
    const ClientFile file{"data/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat",
                          kNewSize, 1000u + i};
    release.push_back(file);
    allowed[file.path].insert(sha256OfContent(file));
    if (i % 2 == 0) {  // an older copy of every other file is in place already
      const ClientFile old{file.path, kNewSize / 2, 5000u + i};
      writePseudoRandomFile(clientFile(old.path), old.size, old.seed);
      allowed[file.path].insert(sha256OfContent(old));
    }
  }
  publish("3.0.0", release);
  switchTo("3.0.0");
  // About 130 files a second over four connections: groups fall due by their wait, and the
  // run lasts a few seconds.
  startNginx("limit_rate 2m;");

  // Verified copies waiting for their group: partial files of the full length.
  auto waitingCopies = [&] {
    std::set<std::string> found;
    for (const ClientFile& file : release) {
      std::error_code missing;
      const std::string partial = clientFile(file.path) + ".qorpart";
      if (static_cast<std::int64_t>(fs::file_size(partial, missing)) == kNewSize) {
        found.insert(file.path);
      }
    }
    return found;
  };
  auto placedCount = [&] {
    int placed = 0;
    for (const ClientFile& file : release) {
      std::error_code missing;
      placed +=
          static_cast<std::int64_t>(fs::file_size(clientFile(file.path), missing)) == kNewSize;
    }
    return placed;
  };

  // Killed once a group went in place while the next one, more files than the four transfers
  // could hold, waits or is being renamed.
  ASSERT_NO_FATAL_FAILURE(
      killPatchOnce([&] { return placedCount() > 0 && waitingCopies().size() > 4; }));
  const std::set<std::string> waiting = waitingCopies();
  ASSERT_FALSE(waiting.empty());
  for (const ClientFile& file : release) {
    if (!fs::exists(clientFile(file.path))) continue;
    EXPECT_TRUE(allowed[file.path].contains(sha256OfFile(clientFile(file.path))))
        << file.path << " is neither its old nor its new copy";
  }
  // Let nginx log the transfers the kill cut off, so they are not taken for the next run's.
  std::this_thread::sleep_for(300ms);
  const std::size_t beforeResume = nginx_->accessLog().size();

  const ToolRun resumed = patch();
  expectSucceeded(resumed, std::nullopt, "3.0.0");
  expectClientHolds(release);
  EXPECT_TRUE(leftoverPartials().empty());
  for (const AccessEntry& entry : since(nginx_->accessLog(), beforeResume)) {
    const std::string path = entry.uri.substr(std::string("/api/patch/files/").size());
    EXPECT_FALSE(waiting.contains(path)) << path << " was verified before the kill";
  }
}

// What the files of one large file's requests carried: their answers and the body bytes.
struct FileTransfers {
  std::vector<AccessEntry> ranges;  // the requests for its bytes, in order
  std::int64_t bodyBytes = 0;
  int chunkLists = 0;
};

FileTransfers transfersOf(const std::vector<AccessEntry>& entries, const std::string& escaped) {
  FileTransfers found;
  for (const AccessEntry& entry : entries) {
    if (entry.uri == "/api/patch/chunks/" + escaped) {
      EXPECT_EQ(entry.status, 200);
      ++found.chunkLists;
    }
    if (entry.uri != "/api/patch/files/" + escaped) continue;
    found.ranges.push_back(entry);
    found.bodyBytes += entry.bodyBytes;
  }
  return found;
}

// Asked for "bytes=a-b" and answered with exactly that part.
void expectClosedRanges(const FileTransfers& transfers) {
  for (const AccessEntry& entry : transfers.ranges) {
    EXPECT_EQ(entry.status, 206) << entry.range;
    long long from = -1;
    long long to = -1;
    ASSERT_EQ(std::sscanf(entry.range.c_str(), "bytes=%lld-%lld", &from, &to), 2) << entry.range;
    EXPECT_EQ(entry.bodyBytes, to - from + 1) << entry.range;
  }
}

// A large file changed in a few places travels as its chunk list and the chunks it lacks.
TEST_F(PatchServiceTest, ALargeFileChangedInPlacesTransfersOnlyItsChangedChunks) {
  const std::string path = "data/world map.pak";
  const std::string oldContent = pseudoRandom(24 << 20, 300);
  std::string newContent = oldContent;
  newContent.insert(4096, pseudoRandom(50'000, 301));
  for (std::size_t site : {6u, 12u, 18u}) {
    newContent.replace(site << 20, 100'000, pseudoRandom(100'000, 310 + site));
  }
  const std::int64_t changed = 50'000 + 3 * 100'000;
  fs::create_directories(store() + "/2/files/data");
  writeBytes(store() + "/2/files/" + path, newContent);
  publish("2", {});
  ASSERT_TRUE(fs::exists(store() + "/2/chunks/" + path + ".json"));
  switchTo("2");
  fs::create_directories(clientFile("data"));
  writeBytes(clientFile(path), oldContent);
  startNginx();

  expectSucceeded(patch(), 1, "2");
  EXPECT_EQ(sha256OfFile(clientFile(path)), sha256OfBytes(newContent));
  EXPECT_TRUE(leftoverPartials().empty());

  const FileTransfers transfers = transfersOf(nginx_->accessLog(), "data/world%20map.pak");
  EXPECT_EQ(transfers.chunkLists, 1);
  expectClosedRanges(transfers);
  EXPECT_GE(transfers.bodyBytes, changed);
  // Each place costs at most the chunks it touches on either side.
  EXPECT_LE(transfers.bodyBytes, changed + 4 * 2 * (256 << 10));
}

// A kill while a delta builds the file leaves the old copy in place and a partial file that is a
// prefix of the new one; the next run keeps that prefix and fetches only what is still missing.
TEST_F(PatchServiceTest, KilledDeltaLeavesAPrefixOfTheNewFileAndTheNextRunEndsVerified) {
  const std::string path = "data/big.pak";
  const std::string partial = clientFile(path) + ".qorpart";
  const std::string oldContent = pseudoRandom(32 << 20, 400);
  std::string newContent = oldContent;
  newContent.replace(8 << 20, 4 << 20, pseudoRandom(4 << 20, 401));
  newContent.replace(24 << 20, 1 << 20, pseudoRandom(1 << 20, 402));
  const std::int64_t changed = 5 << 20;
  fs::create_directories(store() + "/2/files/data");
  writeBytes(store() + "/2/files/" + path, newContent);
  publish("2", {});
  switchTo("2");
  fs::create_directories(clientFile("data"));
  writeBytes(clientFile(path), oldContent);
  // About two seconds for the first changed part, so it can be killed in the middle.
  startNginx("limit_rate 2m;");

  const std::string oldDigest = sha256OfBytes(oldContent);
  const std::string newDigest = sha256OfBytes(newContent);
  FileWatch watch(clientFile(path), {oldDigest, newDigest}, /*mayBeAbsent=*/false);

  ASSERT_NO_FATAL_FAILURE(killPatchOnce([&] { return partialHolds(partial, 9 << 20); }));
  const std::string held = readBytes(partial);
  const auto kept = static_cast<std::int64_t>(held.size());
  ASSERT_GE(kept, 9 << 20);
  ASSERT_LT(kept, 12 << 20) << "killed after the first changed part";
  EXPECT_TRUE(std::string_view(newContent).starts_with(held))
      << "the partial file is not a prefix of the new file";
  EXPECT_EQ(sha256OfFile(clientFile(path)), oldDigest) << "the kill must leave the old copy";
  const std::size_t beforeResume = logLengthOnceLogged("/api/patch/files/data/big.pak");

  const ToolRun resumed = patch();
  watch.stop();
  expectSucceeded(resumed, 1, "2");
  EXPECT_EQ(watch.violations(), std::vector<std::string>{});
  EXPECT_EQ(sha256OfFile(clientFile(path)), newDigest);
  EXPECT_TRUE(leftoverPartials().empty());

  const FileTransfers second =
      transfersOf(since(nginx_->accessLog(), beforeResume), "data/big.pak");
  EXPECT_EQ(second.chunkLists, 1);
  expectClosedRanges(second);
  ASSERT_FALSE(second.ranges.empty());
  long long from = -1;
  ASSERT_EQ(std::sscanf(second.ranges[0].range.c_str(), "bytes=%lld-", &from), 1);
  EXPECT_GE(from, kept - (256 << 10)) << "the kept prefix is not fetched again";
  EXPECT_LE(second.bodyBytes, changed - (kept - (8 << 20)) + 4 * (256 << 10));
}

TEST_F(PatchServiceTest, SwitchingCurrentToTheNextReleaseUpdatesOnlyWhatChanged) {
  const std::vector<ClientFile> first = {
      {"bin/game.exe", 300'000, 11},
      {"data/common.pak", 2 << 20, 12},
      {"data/level 1.pak", 500'000, 13},
  };
  const std::vector<ClientFile> second = {
      {"bin/game.exe", 310'000, 21},      // changed
      {"data/common.pak", 2 << 20, 12},   // unchanged
      {"data/level 1.pak", 500'000, 23},  // same length, new content
      {"data/level 2.pak", 80'000, 24},   // added
  };
  publish("1", first);
  publish("2", second);
  // Releases are published minutes apart; nginx's tag for the manifest is its modification time
  // (in seconds) and length, so give the second manifest a later time than the first.
  const auto firstTime = fs::last_write_time(store() + "/1/manifest.json");
  fs::last_write_time(store() + "/2/manifest.json", firstTime + 60s);
  switchTo("1");
  startNginx();

  expectSucceeded(patch(), static_cast<std::int64_t>(first.size()), "1");
  expectClientHolds(first);
  const std::size_t beforeSwitch = nginx_->accessLog().size();

  switchTo("2");
  const ToolRun updated = patch();
  expectSucceeded(updated, 3, "2");
  expectClientHolds(second);

  const auto log = since(nginx_->accessLog(), beforeSwitch);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().uri, "/api/patch/manifest");
  EXPECT_EQ(log.front().status, 200) << "the new release's manifest must not be answered 304";
  EXPECT_EQ(fileRequests(log), (std::multiset<std::string>{"/api/patch/files/bin/game.exe",
                                                           "/api/patch/files/data/level%201.pak",
                                                           "/api/patch/files/data/level%202.pak"}));
}

}  // namespace
}  // namespace qor::testing
