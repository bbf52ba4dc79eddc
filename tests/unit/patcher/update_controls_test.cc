// The player's controls over an update run: the shared download limit, the speed and time left
// in the reports, and the run that verifies every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "patcher/file_ops.h"
#include "patcher/rate_limit.h"
#include "patcher/update.h"
#include "support/file_shape.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

struct Report {
  Clock::time_point at;
  Progress progress;
};

struct Fixture {
  PatchServer server;
  TempDir root;
  HttpClient http;
  std::mutex mu;
  std::vector<Report> reports;

  Options options() {
    Options o;
    o.APIBase = server.url();
    o.Root = root.path();
    o.HTTP = &http;
    o.RetryDelay = 50ms;
    o.OnProgress = [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back({Clock::now(), p});
    };
    return o;
  }
  std::vector<Report> downloading() {
    std::lock_guard lock(mu);
    std::vector<Report> out;
    for (const Report& r : reports) {
      if (r.progress.Phase == "downloading") out.push_back(r);
    }
    return out;
  }
  std::size_t fileRequests() {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.path != "manifest";
    return count;
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One limit holds the whole run, however many workers share it: 1 MiB at 256 KiB/s take
// 3.75 s after the bucket's first 64 KiB.
TEST(UpdateControls, AllWorkersShareOneDownloadLimit) {
  struct Case {
    const char* name;
    int files;
  };
  for (const Case& c : {Case{"one file", 1}, Case{"four files, four workers", 4}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    std::map<std::string, std::string> client;
    const std::size_t each = (1u << 20) / static_cast<std::size_t>(c.files);
    for (int i = 0; i < c.files; ++i) {
      client["data/" + std::to_string(i) + ".pak"] = std::string(each, static_cast<char>('a' + i));
    }
    fx.server.publish("1", client);
    Options options = fx.options();
    options.Workers = 4;
    options.Limit = std::make_shared<RateLimit>(256 << 10);
    const auto start = Clock::now();
    auto [result, status] = patcher::Run({}, options);
    const double took = secondsSince(start);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(result.Updated, c.files);
    EXPECT_GE(took, 3.5);
    EXPECT_LE(took, 5.5);

    // Once the first seconds have passed, the reports carry the limited speed and the time left
    // at it.
    const auto reports = fx.downloading();
    ASSERT_FALSE(reports.empty());
    const Progress& late = reports.back().progress;
    EXPECT_GE(late.BytesPerSecond, 128 << 10);
    EXPECT_LE(late.BytesPerSecond, 512 << 10);
    EXPECT_GE(late.SecondsLeft, 0);
    EXPECT_LE(late.SecondsLeft, 2);
    EXPECT_EQ(reports.front().progress.SecondsLeft, -1) << "unknown just after the start";
    EXPECT_EQ(reports.front().progress.BytesPerSecond, 0) << "unknown before a second has passed";
    for (const Report& r : reports) EXPECT_FALSE(r.progress.Waiting);
  }
}

// Resuming a paused update: the bytes its partial files kept are progress, but they did not
// arrive now, so the speed shows only the limited transfer of the rest. One worker takes the
// files in turn: before, each next file's kept 768 KiB came in as a burst on the speed of the
// one before.
TEST(UpdateControls, BytesKeptFromBeforeAreProgressButNotSpeed) {
  Fixture fx;
  std::map<std::string, std::string> client;
  for (const char* name : {"a.pak", "b.pak", "c.pak"}) {
    const std::string content(1u << 20, name[0]);
    client[name] = content;
    writeBytes(fx.root.file(std::string(name) + ".qorpart"), content.substr(0, 768u << 10));
  }
  fx.server.publish("1", client);
  Options options = fx.options();
  options.Workers = 1;
  options.Limit = std::make_shared<RateLimit>(256 << 10);
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 3);

  const auto reports = fx.downloading();
  ASSERT_FALSE(reports.empty());
  std::int64_t fastest = 0;
  for (const Report& r : reports) fastest = std::max(fastest, r.progress.BytesPerSecond);
  EXPECT_GT(fastest, 0);
  EXPECT_LE(fastest, 512 << 10);
  std::lock_guard lock(fx.mu);
  EXPECT_EQ(fx.reports.back().progress.Phase, "done");
  EXPECT_EQ(fx.reports.back().progress.BytesDone, 3 << 20) << "the kept bytes count as progress";
}

// The launcher's own replacement is held to the limit as well: 192 KiB at 128 KiB/s take a
// second after the bucket's first 64 KiB.
TEST(UpdateControls, TheSelfUpdateKeepsToTheLimit) {
  Fixture fx;
  fx.server.publish("2", {{"QorLauncher", std::string(192 << 10, 'n')}, {"a.pak", "a"}});
  writeBytes(fx.root.file("QorLauncher"), "old launcher");
  Options options = fx.options();
  options.Limit = std::make_shared<RateLimit>(128 << 10);
  const auto start = Clock::now();
  auto [result, status] = patcher::Run({}, options);
  const double took = secondsSince(start);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(result.SelfUpdated);
  EXPECT_GE(took, 0.8);
  EXPECT_LE(took, 3.0);

  // Shown as a download of its own: its bytes, up to the whole file before the restart.
  const auto reports = fx.downloading();
  ASSERT_GE(reports.size(), 2u);
  for (const Report& r : reports) {
    EXPECT_TRUE(r.progress.SelfUpdate);
    EXPECT_EQ(r.progress.Files, 1);
    EXPECT_EQ(r.progress.FilesDone, 0);
    EXPECT_EQ(r.progress.Bytes, 192 << 10);
    EXPECT_EQ(r.progress.Current, "QorLauncher");
    EXPECT_LE(r.progress.BytesPerSecond, 256 << 10) << "the limit's pace";
  }
  EXPECT_LT(reports.front().progress.BytesDone, 192 << 10);
  EXPECT_EQ(reports.back().progress.BytesDone, 192 << 10);
  std::lock_guard lock(fx.mu);
  EXPECT_EQ(fx.reports.back().progress.Phase, "downloading") << "no \"done\" before the restart";
}

// A transfer held back by the limit is not a silent one. The service sends 16 KiB, then 32 KiB
// at 0.1 s, which the limit takes a second for each 16 KiB chunk to let through (until about
// 2 s), then the last 1 KiB at 2.15 s: the service was never silent for the stall time-out of
// 0.5 s after the limit let its bytes through, and the file arrives in one request.
TEST(UpdateControls, TheLimitDoesNotTripTheStallTimeOut) {
  Fixture fx;
  const std::string content(49 << 10, 'a');
  fx.server.publish("1", {{"a.pak", content}});
  struct Piece {
    std::chrono::milliseconds at;
    std::size_t from, to;
  };
  const std::vector<Piece> pieces = {
      {0ms, 0, 16 << 10}, {100ms, 16 << 10, 48 << 10}, {2150ms, 48 << 10, 49 << 10}};
  fx.server.setFault("a.pak", [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
    res.status = 200;
    // With a length rather than chunks, the client receives the pieces as they are sent.
    res.set_content_provider(
        content.size(), "application/octet-stream",
        [&](std::size_t, std::size_t, testing::PatchSink& sink) {
          const auto start = Clock::now();
          for (const Piece& piece : pieces) {
            std::this_thread::sleep_until(start + piece.at);
            if (!sink.write(content.data() + piece.from, piece.to - piece.from)) {
              return false;
            }
          }
          return true;
        });
    return true;
  });
  Options options = fx.options();
  options.StallTimeout = 500ms;
  options.Limit = std::make_shared<RateLimit>(16 << 10);
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 1);
  EXPECT_EQ(fx.fileRequests(), 1u);
}

// A stop ends a transfer the limit holds back at once, not when the limit would let it go on.
TEST(UpdateControls, AStopEndsAHeldBackTransferAtOnce) {
  Fixture fx;
  fx.server.publish("1", {{"a.pak", std::string(256 << 10, 'a')}});
  Options options = fx.options();
  options.Limit = std::make_shared<RateLimit>(1 << 10);  // the first chunk alone owes seconds
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto [result, status] = patcher::Run(stop.get_token(), options);
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), kCanceled)) << status.error().message();
  EXPECT_LT(secondsSince(start), 3.0);
}

// A stop while the check reads a file ends the run there, as the player's cancel must: the file
// here would take hours to read, so a check that went on would end the test by its time-out.
TEST(UpdateControls, AStopEndsTheCheckOfALargeFile) {
  Fixture fx;
  fx.server.publish("1", {{"huge.pak", "new"}});
  testing::makeSparseFile(fx.root.file("huge.pak"), std::int64_t{1} << 40);
  // The player cancels once the file is being read.
  std::stop_source stop;
  const auto saved = fileOps().openForRead;
  fileOps().openForRead = [&](const std::string& path) {
    auto opened = saved(path);
    stop.request_stop();
    return opened;
  };
  auto [result, status] = patcher::Run(stop.get_token(), fx.options());
  fileOps().openForRead = saved;
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), kCanceled)) << status.error().message();
  EXPECT_EQ(fx.fileRequests(), 0u);
}

// A changed rate applies to the transfers under way.
TEST(UpdateControls, ANewRateAppliesToTheRunningTransfers) {
  Fixture fx;
  fx.server.publish("1", {{"a.pak", std::string(1 << 20, 'a')}});
  Options options = fx.options();
  options.Limit = std::make_shared<RateLimit>(64 << 10);  // alone: 15 s
  std::jthread lift([limit = options.Limit] {
    std::this_thread::sleep_for(500ms);
    limit->setRate(0);
  });
  const auto start = Clock::now();
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_LT(secondsSince(start), 5.0);
}

// While a transfer is silent, the reports go on every second and the speed falls.
TEST(UpdateControls, ASilentTransferStillReportsAFallingSpeed) {
  Fixture fx;
  const std::string content(1 << 20, 'a');
  fx.server.publish("1", {{"a.pak", content}});
  fx.server.setFault("a.pak", fx.server.silenceAfter(256 << 10));
  auto silentReports = [&fx] {
    std::vector<Report> silent;
    for (const Report& r : fx.downloading()) {
      if (r.progress.BytesDone == (256 << 10)) silent.push_back(r);
    }
    return silent;
  };
  auto knownSpeeds = [](const std::vector<Report>& reports) {
    return std::ranges::count_if(reports,
                                 [](const Report& r) { return r.progress.BytesPerSecond > 0; });
  };
  auto waiting = [](const std::vector<Report>& reports) {
    return std::ranges::any_of(reports, [](const Report& r) { return r.progress.Waiting; });
  };
  std::stop_source stop;
  std::jthread run([&] { (void)patcher::Run(stop.get_token(), fx.options()); });
  const auto deadline = Clock::now() + 10s;
  while (!waiting(silentReports()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  stop.request_stop();
  run.join();

  const auto silent = silentReports();
  ASSERT_GE(knownSpeeds(silent), 2) << "reports with a speed during the silence";
  EXPECT_GE(silent.back().at - silent.front().at, 2s);
  std::int64_t fastest = 0;
  for (const Report& r : silent) fastest = std::max(fastest, r.progress.BytesPerSecond);
  EXPECT_LT(silent.back().progress.BytesPerSecond, fastest);
  EXPECT_EQ(silent.back().progress.Bytes, static_cast<std::int64_t>(content.size()));
  // Three seconds of silence make it a wait, with no time left to show.
  ASSERT_TRUE(waiting(silent)) << "the service's silence shown as a wait";
  EXPECT_FALSE(silent.front().progress.Waiting);
  EXPECT_EQ(silent.back().progress.SecondsLeft, -1);
  EXPECT_TRUE(silent.back().progress.Waiting);
}

// A file whose length and time still match the index but whose bytes changed: only a run
// that verifies every file finds it. "Keep" files stay the player's even then.
TEST(UpdateControls, VerifyRepairsWhatTheIndexVouchesFor) {
  Fixture fx;
  const std::string good(4096, 'g');
  fx.server.publish("1", {{"data/a.pak", good}, {"b.pak", "bbb"}, {"Server.ini", "[a]\n"}},
                    {"Server.ini"});
  ASSERT_TRUE(patcher::Run({}, fx.options()).second);

  const std::string damagedPath = fx.root.file("data/a.pak");
  const auto before = testing::modificationTime(damagedPath);
  writeBytes(damagedPath, std::string(4096, 'X'));
  testing::setModificationTime(damagedPath, before);
  writeBytes(fx.root.file("Server.ini"), "[mine]\n");

  auto [normal, normalStatus] = patcher::Run({}, fx.options());
  ASSERT_TRUE(normalStatus) << normalStatus.error().message();
  EXPECT_EQ(normal.Updated, 0);
  EXPECT_EQ(readBytes(damagedPath), std::string(4096, 'X'));

  Options verify = fx.options();
  verify.VerifyAll = true;
  auto [verified, verifiedStatus] = patcher::Run({}, verify);
  ASSERT_TRUE(verifiedStatus) << verifiedStatus.error().message();
  EXPECT_EQ(verified.Updated, 1);
  EXPECT_EQ(readBytes(damagedPath), good);
  EXPECT_EQ(readBytes(fx.root.file("Server.ini")), "[mine]\n");
  EXPECT_EQ(readBytes(fx.root.file("b.pak")), "bbb");
}

// A verification the player stopped goes on as one: the run that goes on with it hashes only
// what the first had not confirmed (or what changed since), and so finds a damaged file the index
// still vouches for. A file changed after it was confirmed is hashed again.
TEST(UpdateControls, AStoppedVerificationGoesOnFromWhatItConfirmed) {
  Fixture fx;
  std::map<std::string, std::string> client;
  for (int i = 0; i < 24; ++i)
    client["data/" + std::to_string(100 + i) + ".pak"] = "file " + std::to_string(i);
  const std::string good(4096, 'g');
  client["z.pak"] = good;
  fx.server.publish("1", client);
  ASSERT_TRUE(patcher::Run({}, fx.options()).second);

  const std::string damaged = fx.root.file("z.pak");
  const auto before = testing::modificationTime(damaged);
  writeBytes(damaged, std::string(4096, 'X'));
  testing::setModificationTime(damaged, before);

  // The player pauses once the damaged file, the last in the manifest, is being read.
  std::mutex mu;
  std::vector<std::string> opened;
  std::stop_source stop;
  const auto saved = fileOps().openForRead;
  fileOps().openForRead = [&](const std::string& path) {
    {
      std::lock_guard lock(mu);
      opened.push_back(path);
    }
    if (path == damaged) stop.request_stop();
    return saved(path);
  };
  {
    std::lock_guard lock(fx.mu);
    fx.reports.clear();
  }
  Options verify = fx.options();
  verify.VerifyAll = true;
  auto [paused, pausedStatus] = patcher::Run(stop.get_token(), verify);
  ASSERT_FALSE(pausedStatus);
  EXPECT_TRUE(is(pausedStatus.error(), kCanceled)) << pausedStatus.error().message();
  ASSERT_TRUE(paused.Confirmed);
  EXPECT_FALSE(paused.Confirmed->contains("z.pak"));
  EXPECT_FALSE(paused.Confirmed->empty());
  {
    std::lock_guard lock(fx.mu);
    for (const Report& r : fx.reports) EXPECT_TRUE(r.progress.Verify) << r.progress.Phase;
  }

  // One confirmed file changes after the pause: it cannot be vouched for any more.
  const std::string changed = paused.Confirmed->begin()->first;
  writeBytes(fx.root.file(changed), "changed");
  {
    std::lock_guard lock(mu);
    opened.clear();
  }
  verify.Confirmed = paused.Confirmed;
  auto [resumed, resumedStatus] = patcher::Run({}, verify);
  fileOps().openForRead = saved;
  ASSERT_TRUE(resumedStatus) << resumedStatus.error().message();
  EXPECT_EQ(resumed.Updated, 2);
  EXPECT_EQ(readBytes(damaged), good);
  EXPECT_EQ(readBytes(fx.root.file(changed)), client[changed]);
  for (const std::string& path : opened) {
    const std::string name = path.substr(fx.root.path().size() + 1);
    EXPECT_TRUE(name == changed || !paused.Confirmed->contains(name)) << name << " read again";
  }
  EXPECT_NE(std::ranges::find(opened, damaged), opened.end());
  EXPECT_NE(std::ranges::find(opened, fx.root.file(changed)), opened.end());
  ASSERT_TRUE(resumed.Confirmed);
  EXPECT_EQ(resumed.Confirmed->size(), client.size()) << "every file confirmed by the two";
}

// Hashing honours a stop between reads also where a kept partial file is hashed before it is
// resumed: a partial file of the size of the whole file is read to judge it at once.
TEST(UpdateControls, AStopEndsTheHashingOfAKeptPartialFile) {
  Fixture fx;
  fx.server.setManifest(
      Manifest{"1", {File{"huge.pak", std::int64_t{1} << 40, std::string(64, 'a'), false}}});
  testing::makeSparseFile(fx.root.file("huge.pak.qorpart"), std::int64_t{1} << 40);
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto [result, status] = patcher::Run(stop.get_token(), fx.options());
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), kCanceled)) << status.error().message();
}

}  // namespace
}  // namespace qor::patcher
