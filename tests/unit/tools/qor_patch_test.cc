// qor-patch run as a process against the in-process patch service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "patcher/manifest.h"
#include "patcher/paths.h"
#include "patcher/run_lock.h"
#include "support/child_process.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    writeBytes(root + "/" + path, content);
  }
}

std::string outcome(bool ok, int updated, const std::string& version, const std::string& code,
                    const std::string& error) {
  return ordered_json{{"ok", ok},           {"updated", updated}, {"selfUpdated", false},
                      {"version", version}, {"code", code},       {"error", error}}
      .dump();
}

struct Fixture {
  PatchServer server;
  TempDir root;

  // PatchServer drops its records before it stops its server threads. Every request of a
  // finished child has been answered, but only through sockets; taking the server's lock once
  // makes that order visible to ThreadSanitizer.
  ~Fixture() { (void)server.requests(); }

  // qor-patch on the fixture's folder and service, with `extra` arguments.
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {QOR_PATCH_PATH, "--root", root.path(), "--api", server.url()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST(QorPatch, InstallsWhatQorPublishPublished) {
  const std::map<std::string, std::string> client = {
      {"Veyl.exe", "game binary"},
      {"Veyl_usa.ini", "[GRAPHIC]\r\n"},
      {"data/empty.bin", ""},
      {"data/maps/town #2 night.pak", std::string(70000, 'm')},
  };
  TempDir source;
  writeTree(source.path(), client);
  Finished published = runTool(
      {QOR_PUBLISH_PATH, "--root", source.path(), "--version", "9", "--keep", "Veyl_usa.ini"});
  ASSERT_EQ(published.exitCode, 0) << published.err;
  auto manifest = patcher::decodeManifest(published.out);
  ASSERT_TRUE(manifest) << manifest.error().message();

  Fixture fx;
  fx.server.publish("9", client);
  fx.server.setManifest(*manifest);
  Finished run = runTool(fx.args({"--progress", "json"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const auto& [path, content] : client) EXPECT_EQ(readBytes(fx.root.file(path)), content);

  const std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 3u) << run.out;
  EXPECT_EQ(out.back(), outcome(true, 4, "9", "", ""));
  EXPECT_EQ(out.front(),
            R"({"files":0,"filesDone":0,"bytes":0,"bytesDone":0,"current":"","phase":"checking",)"
            R"("bytesPerSecond":0,"secondsLeft":-1})");
  EXPECT_EQ(
      out[out.size() - 2],
      R"({"files":4,"filesDone":4,"bytes":70022,"bytesDone":70022,"current":"","phase":"done",)"
      R"("bytesPerSecond":0,"secondsLeft":-1})");
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const ordered_json record = ordered_json::parse(out[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "filesDone", "bytes", "bytesDone", "current",
                                              "phase", "bytesPerSecond", "secondsLeft"}))
        << out[i];
  }

  Finished again = runTool(fx.args());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, outcome(true, 0, "9", "", "") + "\n");
}

TEST(QorPatch, TakesTheEndpointFromTheDevelopmentFileWithoutApi) {
  Fixture fx;
  fx.server.publish("3", {{"a.bin", "alpha"}});
  writeBytes(
      fx.root.file("QorLauncher.dev.json"),
      R"({"host":"127.0.0.1","login":15000,"game":15100,"api":")" + fx.server.url() + R"(/"})");
  Finished run = runTool({QOR_PATCH_PATH, "--root", fx.root.path()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lastLine(run.out), outcome(true, 1, "3", "", ""));
  EXPECT_EQ(readBytes(fx.root.file("a.bin")), "alpha");
}

TEST(QorPatch, ReportsFailuresWithTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> prepare;
    bool withApi;
    std::string version;
    int updated;
    std::string code;
    std::string errorStart;  // "<root>" stands for the client folder
  };
  const std::vector<Case> cases = {
      {"manifest 503", [](Fixture& fx) { fx.server.setManifestStatus(503); }, true, "", 0,
       "offline", "patcher: update server unreachable: manifest: 503 Service Unavailable"},
      {"manifest lists a path twice",
       [](Fixture& fx) {
         patcher::Manifest twice = fx.server.manifest();
         twice.Files.push_back(twice.Files[0]);
         fx.server.setManifest(twice);
       },
       true, "", 0, "offline",
       "patcher: update server unreachable: manifest: path \"bad.bin\" listed twice"},
      {"development file not JSON",
       [](Fixture& fx) { writeBytes(fx.root.file("QorLauncher.dev.json"), "{"); }, false, "", 0,
       "offline", "<root>/QorLauncher.dev.json: json:"},
      // The engine retries a corrupt file in a second pass, 3 s later.
      {"corrupt file",
       [](Fixture& fx) {
         fx.server.setFault("bad.bin",
                            [](const testing::PatchRequest&, testing::PatchResponse& res, int) {
                              res.set_content("WRONG", "application/octet-stream");
                              return true;
                            });
       },
       true, "1", 0, "checksum", "bad.bin: patcher: checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.server.publish("1", {{"bad.bin", "right"}});
    c.prepare(fx);
    Finished run = runTool(
        c.withApi ? fx.args() : std::vector<std::string>{QOR_PATCH_PATH, "--root", fx.root.path()});
    EXPECT_EQ(run.exitCode, 1);
    const ordered_json last = ordered_json::parse(lastLine(run.out));
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["code"], c.code);
    EXPECT_EQ(last["version"], c.version);
    EXPECT_EQ(last["updated"], c.updated);
    const std::string error = last["error"];
    std::string expectedStart = c.errorStart;
    if (expectedStart.starts_with("<root>")) expectedStart.replace(0, 6, fx.root.path());
    EXPECT_EQ(error.substr(0, expectedStart.size()), expectedStart) << error;
  }
}

TEST(QorPatch, BadUsageExitsTwoWithoutTouchingTheService) {
  Fixture fx;
  const std::string root = fx.root.path();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--api", fx.server.url()},
      {"--root"},
      {"--root", ""},
      {"--root", root, "--bogus"},
      {"--root", root, "stray"},
      {"--root", root, "--root", root},
      {"--root", root, "--workers", "0"},
      {"--root", root, "--workers", "-1"},
      {"--root", root, "--workers", "abc"},
      {"--root", root, "--workers", "2x"},
      {"--root", root, "--workers", "99999999999"},
      {"--root", root, "--progress", "fancy"},
      {"--root", root, "--stall-timeout", "0"},
      {"--root", root, "--stall-timeout", "-5"},
      {"--root", root, "--stall-timeout", "1.5"},
      {"--root", root, "--stall-timeout", "3601"},
      {"--root", root, "--stall-timeout", "soon"},
      {"--root", root, "--stall-timeout"},
      {"--root", root, "--limit", "-1"},
      {"--root", root, "--limit", "1048577"},
      {"--root", root, "--limit", "1.5"},
      {"--root", root, "--limit", "fast"},
      {"--root", root, "--limit"},
      {"--root", root, "--verify", "--verify"},
      {"--root", root, "--verify", "yes"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    args.insert(args.begin(), QOR_PATCH_PATH);
    Finished run = runTool(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("qor-patch: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: qor-patch --root DIR"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fx.server.requests().empty());
}

TEST(QorPatch, TerminatedDuringAStalledDownloadKeepsThePartialFile) {
  const std::string content(64 * 1024, 'z');
  std::atomic<bool> release = false;
  Fixture fx;
  fx.server.publish("2", {{"big.bin", content}});
  fx.server.setFault(
      "big.bin", [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t offset, testing::PatchSink& sink) {
                                           if (offset == 0) return sink.write(content.data(), 1000);
                                           while (!release) std::this_thread::sleep_for(5ms);
                                           return false;
                                         });
        return true;
      });

  ChildProcess child(fx.args());
  const std::string partial = fx.root.file("big.bin.qorpart");
  ASSERT_TRUE(child.waitFor([&] {
    std::error_code ec;
    return fs::file_size(partial, ec) == 1000 && !ec;
  })) << child.err();
  child.kill(SIGTERM);
  Finished run = child.finish();
  release = true;

  EXPECT_EQ(run.exitCode, 1);
  const ordered_json last = ordered_json::parse(lastLine(run.out));
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["code"], "other");
  EXPECT_EQ(last["updated"], 0);
  EXPECT_EQ(last["error"].get<std::string>().rfind("interrupted by SIGTERM: ", 0), 0u) << last;
  EXPECT_EQ(readBytes(partial), content.substr(0, 1000));
  EXPECT_FALSE(fs::exists(fx.root.file("big.bin")));
}

// True once no SIGINT waits to be taken by the process `pid` (its signal thread has taken it).
bool noSigintPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("ShdPnd:")) continue;
    const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
    return (pending & (1ull << (SIGINT - 1))) == 0;
  }
  return false;
}

// A run held where no stop reaches it (here reading a development file that is a FIFO nobody
// writes to, as a file system that does not answer would): the first SIGINT asks it to stop,
// the second ends the process at once, with the outcome line still last.
TEST(QorPatch, ASecondSigintEndsARunThatCannotStop) {
  Fixture fx;
  const std::string devFile = fx.root.file("QorLauncher.dev.json");
  ASSERT_EQ(::mkfifo(devFile.c_str(), 0644), 0);
  ChildProcess child({QOR_PATCH_PATH, "--root", fx.root.path()});
  // Opening the writing end succeeds only once the child has opened the FIFO to read, past
  // the point where it takes its signals; it then waits for bytes that never come.
  UniqueFd writer;
  ASSERT_TRUE(child.waitFor([&] {
    writer.reset(::open(devFile.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  })) << child.err();
  child.kill(SIGINT);
  ASSERT_TRUE(child.waitFor([&] { return noSigintPending(child.pid()); }));
  EXPECT_TRUE(child.running()) << "a stop does not reach the reading";
  child.kill(SIGINT);
  Finished run = child.finish();

  EXPECT_EQ(run.exitCode, 1) << run.err;
  const ordered_json last = ordered_json::parse(lastLine(run.out));
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["code"], "other");
  EXPECT_EQ(last["error"].get<std::string>().rfind("interrupted by SIGINT again: ", 0), 0u) << last;
}

// A service that sends 1,000 bytes and then nothing: with --stall-timeout 1 each of the three
// attempts gives up after a second and the next resumes where it stopped; the run then fails
// as a transport failure instead of waiting for ever.
TEST(QorPatch, StallTimeoutEndsASilentTransfer) {
  const std::string content(64 * 1024, 'z');
  Fixture fx;
  fx.server.publish("2", {{"big.bin", content}});
  fx.server.setFault("big.bin", fx.server.silenceAfter(1000));

  ChildProcess child(fx.args({"--stall-timeout", "1"}));
  ASSERT_TRUE(child.waitFor([&] { return !child.running(); }, 20s)) << "qor-patch hangs";
  Finished run = child.finish();

  EXPECT_EQ(run.exitCode, 1) << run.err;
  const ordered_json last = ordered_json::parse(lastLine(run.out));
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["code"], "other");
  EXPECT_EQ(last["version"], "2");
  const std::string error = last["error"];
  EXPECT_NE(error.find("/api/patch/files/big.bin: i/o timeout (no data received for 1s)"),
            std::string::npos)
      << error;
  std::vector<std::string> ranges;
  for (const auto& r : fx.server.fileRequests("big.bin")) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=1000-", "bytes=2000-"}));
  EXPECT_EQ(readBytes(fx.root.file("big.bin.qorpart")), content.substr(0, 3000));
}

TEST(QorPatch, BarShowsFilesAndBytesOnStderr) {
  Fixture fx;
  fx.server.publish("4", {{"a.bin", std::string(1024, 'a')}, {"b.bin", std::string(2048, 'b')}});
  Finished run = runTool(fx.args({"--progress", "bar"}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, outcome(true, 2, "4", "", "") + "\n");
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n') << "the last state stays on its own line";
  const std::string finalBar = run.err.substr(run.err.rfind('\r') + 1);
  EXPECT_EQ(finalBar.rfind("done", 0), 0u) << finalBar;
  EXPECT_NE(finalBar.find("2/2 files  3.0 KiB / 3.0 KiB"), std::string::npos) << finalBar;
}

// --limit holds the whole run to the rate; the JSON lines and the bar carry the engine's speed
// and time left, the same figures. 640 KiB at 128 KiB/s take 4.5 s after the first 64 KiB
// (the time left is given once the first three seconds have passed).
TEST(QorPatch, LimitHoldsTheRunAndBothDisplaysShowTheEnginesSpeed) {
  Fixture fx;
  fx.server.publish(
      "4", {{"a.bin", std::string(320 << 10, 'a')}, {"b.bin", std::string(320 << 10, 'b')}});
  const auto start = std::chrono::steady_clock::now();
  Finished run = runTool(fx.args({"--progress", "json", "--limit", "128", "--workers", "2"}));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_GE(took.count(), 4.0);
  EXPECT_LE(took.count(), 6.5);
  const std::vector<std::string> out = lines(run.out);
  ASSERT_GE(out.size(), 3u) << run.out;
  const ordered_json late = ordered_json::parse(out[out.size() - 3]);
  ASSERT_EQ(late["phase"], "downloading") << run.out;
  EXPECT_GE(late["bytesPerSecond"].get<std::int64_t>(), 64 << 10) << out[out.size() - 3];
  EXPECT_LE(late["bytesPerSecond"].get<std::int64_t>(), 256 << 10) << out[out.size() - 3];
  EXPECT_GE(late["secondsLeft"].get<std::int64_t>(), 0) << out[out.size() - 3];

  // The bar shows the engine's figures: a speed once a second has passed, and its ETA.
  TempDir other;
  std::vector<std::string> barArgs = {QOR_PATCH_PATH, "--root",        other.path(),
                                      "--api",        fx.server.url(), "--progress",
                                      "bar",          "--limit",       "128"};
  Finished bar = runTool(barArgs);
  ASSERT_EQ(bar.exitCode, 0) << bar.err;
  EXPECT_NE(bar.err.find(" KiB/s  ETA 0:0"), std::string::npos) << bar.err;
}

// A file changed behind the index's back (same length and time, other bytes): a plain run
// trusts the index, --verify hashes every file and repairs it.
TEST(QorPatch, VerifyRepairsAFileTheIndexStillVouchesFor) {
  Fixture fx;
  const std::string good(10000, 'g');
  fx.server.publish("4", {{"a.bin", good}, {"b.bin", "bb"}});
  ASSERT_EQ(runTool(fx.args()).exitCode, 0);
  const std::string damaged = fx.root.file("a.bin");
  const auto when = fs::last_write_time(damaged);
  writeBytes(damaged, std::string(10000, 'X'));
  fs::last_write_time(damaged, when);

  Finished plain = runTool(fx.args());
  EXPECT_EQ(plain.out, outcome(true, 0, "4", "", "") + "\n");
  EXPECT_EQ(readBytes(damaged), std::string(10000, 'X'));
  Finished verified = runTool(fx.args({"--verify"}));
  EXPECT_EQ(verified.out, outcome(true, 1, "4", "", "") + "\n") << verified.err;
  EXPECT_EQ(readBytes(damaged), good);
}

TEST(QorPatch, WaitsForAnotherUpdateOfTheSameFolder) {
  Fixture fx;
  fx.server.publish("5", {{"a.bin", "alpha"}});
  auto held = patcher::RunLock::acquire(patcher::stateDir(fx.root.path()), {}, nullptr);
  ASSERT_TRUE(held && held->held());

  ChildProcess child(fx.args());
  const std::string notice = "qor-patch: waiting for another update of this folder…\n";
  ASSERT_TRUE(child.waitFor([&] { return child.err() == notice; })) << child.err();
  EXPECT_TRUE(fx.server.requests().empty());
  held = std::unexpected(Error("released"));
  Finished run = child.finish();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lastLine(run.out), outcome(true, 1, "5", "", ""));
}

}  // namespace
}  // namespace qor::testing
