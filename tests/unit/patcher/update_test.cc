/*
 * Runs whole updates through patcher::Run against an in-process PatchServer and a temporary client
 * folder, then compares the returned result and status, the files on disk, the progress reports
 * and the requests the server saw. Faults come from two sides: the server answers badly for one
 * path, or an entry of the fileOps() table is swapped for a lambda that records or fails the call.
 * That table is shared by the whole process, so a test that changes it puts it back before its
 * first assertion that can leave the test. checkManifestPaths and SwapExecutable are also called
 * directly, where a full run would hide the detail being checked.
 */
#include "patcher/update.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/sha256.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/partial_file.h"
#include "patcher/working_names.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Members are destroyed in reverse order, so the HTTP client goes before the folder and the server
// it talks to. The options it hands out point back into it, so it must stay in place and outlive
// every run that uses them.
struct Fixture {
  PatchServer server;
  TempDir root;
  HttpClient http;
  std::mutex mu;
  std::vector<Progress> reports;

  // Builds a fresh Options on each call, so a test can change its copy without affecting a later
  // run. The short retry pause keeps tests that go through several attempts quick.
  Options options() {
    Options o;
    o.APIBase = server.url();
    o.Root = root.path();
    o.HTTP = &http;
    o.RetryDelay = 50ms;
    o.OnProgress = [this](const Progress& p) {
      // The lock lets reports arrive from any thread while a test takes them.
      std::lock_guard lock(mu);
      reports.push_back(p);
    };
    return o;
  }
  // Empties the list as it returns it, so after a second run the caller sees that run's reports
  // alone.
  std::vector<Progress> takeReports() {
    std::lock_guard lock(mu);
    return std::exchange(reports, {});
  }
};

// The contents are 11, 100000, 3 and 11 bytes long, 100025 in all. Tests that work out totals
// repeat these sizes by hand, so a change here must be carried over to them.
std::map<std::string, std::string> sampleClient() {
  return {{"Veyl.exe", "game binary"},
          {"data/a.pak", std::string(100000, 'a')},
          {"data/b.pak", "bbb"},
          {"Veyl_usa.ini", "[GRAPHIC]\r\n"}};
}

TEST(UpdateRun, InstallsAWholeClientThenFindsNothingToDo) {
  Fixture fx;
  fx.server.publish("5", sampleClient());
  // The empty first argument is a stop token with no source behind it, so this run cannot be
  // cancelled.
  auto [result, status] = patcher::Run({}, fx.options());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Version, "5");
  EXPECT_EQ(result.Updated, 4);
  EXPECT_FALSE(result.SelfUpdated);
  for (const auto& [path, content] : sampleClient())
    EXPECT_EQ(readBytes(fx.root.file(path)), content);

  auto reports = fx.takeReports();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (Progress{.Phase = "checking"}));
  const std::int64_t total = 11 + 100000 + 3 + 11;
  EXPECT_EQ(reports.back(), (Progress{4, 4, total, total, "", "done"}));
  for (const Progress& p : reports) {
    if (p.Phase == "downloading") {
      // The byte total is known before the first transfer: each downloading report already carries
      // the full 100025 instead of a figure that grows file by file.
      EXPECT_EQ(p.Bytes, total);
    }
  }

  // The index vouches for every downloaded file, so the second run reads nothing.
  const auto savedOpen = fileOps().openForRead;
  // Atomic because the hook may be called from more than one thread of the run.
  std::atomic<int> opened = 0;
  fileOps().openForRead = [&](const std::string& p) {
    ++opened;
    // Goes through the saved copy; calling the table's entry here would enter this lambda again
    // without end.
    return savedOpen(p);
  };
  fx.server.clearRequests();
  auto [again, againStatus] = patcher::Run({}, fx.options());
  // Restored before the assertions, since ASSERT_TRUE returns from the test on failure and would
  // leave the table holding a lambda that refers to dead locals.
  fileOps().openForRead = savedOpen;
  ASSERT_TRUE(againStatus);
  EXPECT_EQ(again.Updated, 0);
  EXPECT_EQ(opened, 0);
  const auto requests = fx.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The second run asks for the manifest conditionally, with the installed version in quotes as
  // the entity tag. It is the run's single request, so no file was asked for.
  EXPECT_EQ(requests[0].ifNoneMatch, "\"5\"");
  reports = fx.takeReports();
  EXPECT_EQ(reports.front(), (Progress{.Phase = "checking"}));
  // With nothing to download the closing report has zero counts, unlike the first run's, which
  // repeats its totals. The report just before it shows that all four files were still checked.
  EXPECT_EQ(reports.back(), (Progress{.Phase = "done"}));
  EXPECT_EQ(reports[reports.size() - 2],
            (Progress{.Files = 4, .FilesDone = 4, .Phase = "checking"}));
}

// Downloaded files reach the disk together, in one flush of the file system per group, and
// none is renamed into place before its group's flush.
TEST(UpdateRun, FlushesTheDownloadedFilesTogetherBeforeRenamingThem) {
#ifdef _WIN32
  GTEST_SKIP() << "one flush of the whole file system: Linux only; Windows flushes each file";
#else
  Fixture fx;
  fx.server.publish("5", sampleClient());
  // Copies the whole table, so one assignment puts all three hooks back.
  const FileOps saved = fileOps();
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](std::string step) {
    // The hooks may run on different threads; the lock keeps the list whole and gives the steps
    // one order.
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  };
  fileOps().flush = [&](qor::File& file, const std::string& path) {
    note("flush " + path);
    return saved.flush(file, path);
  };
  fileOps().flushFileSystem = [&](qor::File& file, const std::string& path) {
    // Each hook notes its step before doing the work, so the list holds the order in which the
    // operations began.
    note("flush file system");
    return saved.flushFileSystem(file, path);
  };
  fileOps().renameFile = [&](const std::string& from, const std::string& to) {
    note("rename");
    return saved.renameFile(from, to);
  };
  auto [result, status] = patcher::Run({}, fx.options());
  fileOps() = saved;
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 4);
  const auto count = [&](const std::string& step) { return std::ranges::count(steps, step); };
  EXPECT_EQ(count("rename"), 4);
  EXPECT_GE(count("flush file system"), 1);
  // One to three flushes for four files means that at least two files shared one.
  EXPECT_LT(count("flush file system"), 4) << "the files are flushed in groups";
  // A step of the form "flush <path>" belongs to neither count, so a single one would make the sum
  // smaller than the number of steps.
  EXPECT_EQ(count("flush file system") + count("rename"), std::ssize(steps))
      << "no file is flushed on its own";
  ASSERT_FALSE(steps.empty());
  // The assertion above guards front(), which is undefined on an empty vector. A rename in first
  // place would mean a file got its final name before its data was flushed.
  EXPECT_EQ(steps.front(), "flush file system");
#endif
}

// The version comes from the manifest, so a run that never got one reports an empty version.
// Failures after that point, as in the disk space test, still report the release they were working
// on.
TEST(UpdateRun, ManifestFailureIsUnreachableAndTouchesNoState) {
  Fixture fx;
  fx.server.publish("5", sampleClient());
  fx.server.setManifestStatus(503);
  auto [result, status] = patcher::Run({}, fx.options());
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), ErrServerUnreachable));
  EXPECT_EQ(status.error().message(),
            "patcher: update server unreachable: manifest: 503 Service Unavailable");
  EXPECT_EQ(result.Version, "");
  EXPECT_FALSE(std::filesystem::exists(fx.root.file("userdata/patch-index.json")));
}

// Tries both sides of the limit: the 100025 bytes to download plus the reserve is just enough, and
// one byte less is refused.
TEST(UpdateRun, FreeSpaceCheck) {
  const std::int64_t total = 11 + 100000 + 3 + 11;
  struct Case {
    std::int64_t free;
    bool passes;
  };
  for (const Case c : {Case{total + kDiskReserve, true}, Case{total + kDiskReserve - 1, false}}) {
    Fixture fx;
    fx.server.publish("5", sampleClient());
    Options options = fx.options();
    options.FreeBytes = [&](const std::string& folder) -> Result<std::int64_t> {
      EXPECT_EQ(folder, fx.root.path());
      return c.free;
    };
    auto [result, status] = patcher::Run({}, options);
    EXPECT_EQ(static_cast<bool>(status), c.passes) << c.free;
    if (!c.passes) {
      EXPECT_TRUE(is(status.error(), ErrNotEnoughDisk));
      // The version is filled in because the space check needs the manifest's sizes and so comes
      // after it has been read.
      EXPECT_EQ(result.Version, "5");
      EXPECT_TRUE(fx.server.fileRequests("data/b.pak").empty()) << "no download starts";
    }
  }
  Fixture fx;
  fx.server.publish("5", sampleClient());
  Options options = fx.options();
  // An error from the query is not the same as too little space: the run goes on and succeeds.
  options.FreeBytes = [](const std::string& f) -> Result<std::int64_t> {
    return fail(Error::fromErrno("statvfs " + f, EIO));
  };
  EXPECT_TRUE(patcher::Run({}, options).second) << "a failing query skips the check";
}

// When a launcher file is already in the folder and differs from the release, the run replaces
// that one file and ends, leaving the other four for the next run. The old launcher stays beside
// it as QorLauncher.old.
TEST(UpdateRun, ReplacesTheLauncherAloneFirst) {
  Fixture fx;
  auto client = sampleClient();
  client["QorLauncher"] = "new launcher";
  fx.server.publish("6", client);
  // This file is what makes the run a self-update; without it the same manifest entry is installed
  // like any other, as the next test shows.
  writeBytes(fx.root.file("QorLauncher"), "old launcher");
  // The new copy's partial file is a link to a file elsewhere: that file is not written.
  TempDir outside;
  writeBytes(outside.file("other"), "other");
#ifndef _WIN32  // symbolic links: Linux only
  // The link stands under the name the download would use for its partial file. Opening it for
  // writing without care would follow the link and overwrite "other" outside the client folder.
  std::filesystem::create_symlink(outside.file("other"), fx.root.file("QorLauncher.new.qorpart"));
#endif
  auto [result, status] = patcher::Run({}, fx.options());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(readBytes(outside.file("other")), "other");
  EXPECT_EQ(result.Updated, 1);
  EXPECT_TRUE(result.SelfUpdated);
  EXPECT_EQ(readBytes(fx.root.file("QorLauncher")), "new launcher");
  EXPECT_EQ(readBytes(fx.root.file("QorLauncher.old")), "old launcher");
  // The downloaded copy was renamed into place, not copied, so nothing is left under its temporary
  // name.
  EXPECT_FALSE(std::filesystem::exists(fx.root.file("QorLauncher.new")));
  EXPECT_FALSE(std::filesystem::exists(fx.root.file("Veyl.exe"))) << "the rest waits";
  // Only the launcher's own file is shown downloading, and no "done" comes before the restart.
  for (const Progress& p : fx.takeReports()) {
    // Every phase other than "checking" must pass the next expectation, so a "done" report would
    // fail there.
    if (p.Phase == "checking") continue;
    EXPECT_EQ(p.Phase, "downloading");
    EXPECT_TRUE(p.SelfUpdate);
    EXPECT_EQ(p.Files, 1);
    // "new launcher" is 12 bytes long: the totals cover the launcher alone, not the whole release.
    EXPECT_EQ(p.Bytes, 12);
  }

  // The restarted launcher's run brings the rest.
  auto [rest, restStatus] = patcher::Run({}, fx.options());
  ASSERT_TRUE(restStatus);
  // The launcher now matches the manifest, so this run finds just the four files of sampleClient()
  // out of date.
  EXPECT_EQ(rest.Updated, 4);
  EXPECT_FALSE(rest.SelfUpdated);
}

TEST(UpdateRun, WithoutALauncherFileItsEntryIsAnOrdinaryFile) {
  Fixture fx;
  fx.server.publish("6", {{"QorLauncher", "launcher"}, {"a", "a"}});
  auto [result, status] = patcher::Run({}, fx.options());
  ASSERT_TRUE(status);
  EXPECT_EQ(result.Updated, 2);
  EXPECT_FALSE(result.SelfUpdated);
}

// The whole run against a service that misbehaves on one file: it ends, within a few seconds
// whatever the service does, with the failure the page shows.
TEST(UpdateRun, FaultTable) {
  // Large enough that the 1,000 bytes sent by one faulty answer cover a small part of it, so three
  // resumed attempts still leave it incomplete.
  const std::string big(100000, 'b');
  struct Case {
    const char* name;
    // A function and not a ready fault, because each case has its own server and some faults are
    // made by that server.
    std::function<PatchServer::Fault(PatchServer&)> fault;
    const char* code;
    std::vector<std::string> ranges;  // asked for, request by request, in both passes
  };
  // The ranges show what each attempt kept. Silence after the headers stores nothing, so all three
  // requests start from zero. With 1,000 bytes per answer the attempts start at 0, 1000 and 2000.
  // Both cases end after three requests, so a transport failure gets no second pass. The overlong
  // answer fills the file to its full size with wrong bytes, which are dropped after the digest
  // fails: three attempts in each of two passes give six requests, none with a range.
  const Case cases[] = {
      {"headers, then silence: three attempts, then a transport failure",
       [](PatchServer& server) { return server.silenceAfter(0); },
       "other",
       {"", "", ""}},
      {"1,000 bytes, then silence: each attempt resumes where the last one stopped",
       [](PatchServer& server) { return server.silenceAfter(1000); },
       "other",
       {"", "bytes=1000-", "bytes=2000-"}},
      // Judged as each one ends, so that every attempt of both passes starts clean.
      {"10 MiB for a file of 100 KB: every answer stops at the size",
       [](PatchServer&) { return PatchServer::overlong("", 10 << 20); },
       "checksum",
       {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.server.publish("5", {{"big.bin", big}, {"small.bin", "small"}});
    fx.server.setFault("big.bin", c.fault(fx.server));
    Options options = fx.options();
    // Three stalled attempts take about 0.9 s plus the pauses, far below the ten second limit
    // checked after the run.
    options.StallTimeout = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto [result, status] = patcher::Run({}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the update ends";
    ASSERT_FALSE(status);
    EXPECT_EQ(failureCode(status.error()), std::string(c.code)) << status.error().message();
    EXPECT_EQ(result.Version, "5");
    std::vector<std::string> ranges;
    for (const auto& r : fx.server.fileRequests("big.bin")) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges);
    // A partial file may or may not be left behind, but it must never outgrow the 100000 bytes the
    // manifest gives, even when the server sends 10 MiB.
    if (std::filesystem::exists(fx.root.file("big.bin.qorpart"))) {
      EXPECT_LE(std::filesystem::file_size(fx.root.file("big.bin.qorpart")), big.size());
    }
    // The final name appears once the content has been verified, so a failed file must not exist
    // under it.
    EXPECT_FALSE(std::filesystem::exists(fx.root.file("big.bin")));
  }
}

// What players' folders hold besides copies: a FIFO and a link to a device where files belong
// (reading either would never end), and partial files left by runs that were killed.
TEST(UpdateRun, FindsItsWayThroughWhatInterruptedRunsAndPlayersLeft) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, symbolic links and extended attributes: Linux only";
#else
  Fixture fx;
  fx.server.publish("5", sampleClient());
  std::filesystem::create_directories(fx.root.file("data"));
  // Opening a FIFO for reading normally blocks until a writer opens it, and here none ever does; a
  // run that simply opened the path would hang.
  ASSERT_EQ(::mkfifo(fx.root.file("data/b.pak").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", fx.root.file("Veyl.exe"));
  auto [installed, installStatus] = patcher::Run({}, fx.options());
  ASSERT_TRUE(installStatus) << installStatus.error().message();
  // The FIFO and the link count as files to replace, just like the two that are missing.
  EXPECT_EQ(installed.Updated, 4);
  for (const auto& [path, content] : sampleClient()) {
    // symlink_status looks at the entry itself. Plain status would follow a leftover link and
    // judge its target.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(fx.root.file(path))))
        << path;
    EXPECT_EQ(readBytes(fx.root.file(path)), content);
  }

  // A partial file beside a file that is up to date goes; one started for the file of an older
  // release is not resumed (its bytes would fail the digest and cost an attempt).
  const std::string olderB = fx.root.file("data/b.pak.qorpart");
  // Both the old content "bbb" and the new "bbbbbb" begin with "bb", so these bytes alone cannot
  // show which release they belong to. The digest stored in the attribute below is what marks them
  // as older.
  writeBytes(olderB, "bb");
  const auto digest = sha256("bbb");
  const std::string oldDigest = toHex(digest.data(), digest.size());
  // The attribute holds the digest as hex text, without a terminating zero because size() does not
  // count one.
  ASSERT_EQ(
      ::setxattr(olderB.c_str(), kPartialDigestAttribute, oldDigest.data(), oldDigest.size(), 0),
      0);
  // The ini file is the same in both releases, so no download would ever pick up this partial
  // file; the run has to remove it by itself.
  writeBytes(fx.root.file("Veyl_usa.ini.qorpart"), "[GRA");
  auto client = sampleClient();
  client["data/b.pak"] = "bbbbbb";
  fx.server.publish("6", client);
  fx.server.clearRequests();
  auto [updated, updateStatus] = patcher::Run({}, fx.options());
  ASSERT_TRUE(updateStatus) << updateStatus.error().message();
  EXPECT_EQ(updated.Updated, 1);
  EXPECT_EQ(readBytes(fx.root.file("data/b.pak")), "bbbbbb");
  const auto requests = fx.server.fileRequests("data/b.pak");
  ASSERT_EQ(requests.size(), 1u);
  // An empty range is a request from the first byte. Resuming would have asked for "bytes=2-".
  EXPECT_EQ(requests[0].range, "") << "nothing of the older release is resumed";
  EXPECT_FALSE(std::filesystem::exists(fx.root.file("Veyl_usa.ini.qorpart")));
#endif
}

// Every file of the client folder, relative to it.
std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> out;
  // The iterator does not enter linked folders by default, so files reached through such a link
  // are left out.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Folders are skipped, so an empty one goes unnoticed by the callers. generic_string gives
    // forward slashes on every platform, which lets the names be compared with manifest paths.
    if (!entry.is_directory()) out.insert(entry.path().lexically_relative(root).generic_string());
  }
  return out;
}

TEST(UpdateRun, RefusesAManifestThatListsAPathTwiceOrAWorkingName) {
  // In a refused case, why selects which of the two reasons the message must give: "own" for the
  // launcher's own names, anything else for a path listed twice.
  struct Case {
    std::vector<std::string> paths;
    const char* refused;  // the path the failure names; empty: the manifest is fine
    const char* why;
  };
  // A working name is refused in its exact place and also as a folder, as in "QorLauncher.old/x",
  // since the launcher could not then use the name for its file. Near misses are accepted:
  // "userdata/keys/patch.lock" is one folder too deep, and "x.qorpart.txt" does not end in the
  // suffix.
  const Case cases[] = {
      {{"a.bin", "b.bin", "a.bin"}, "a.bin", "listed twice"},
      {{"data/x.pak", "data/x.pak"}, "data/x.pak", "listed twice"},
      {{"userdata/patch-index.json"}, "userdata/patch-index.json", "own"},
      {{"userdata/patch-manifest.json"}, "userdata/patch-manifest.json", "own"},
      {{"userdata/install.pending"}, "userdata/install.pending", "own"},
      {{"userdata"}, "userdata", "own"},
      {{"userdata/patch.lock"}, "userdata/patch.lock", "own"},
      {{"userdata/runner.json"}, "userdata/runner.json", "own"},
      {{"userdata/launcher.json"}, "userdata/launcher.json", "own"},
      {{"userdata/patch-index.json.tmp"}, "userdata/patch-index.json.tmp", "own"},
      {{"userdata/launcher.json.tmp-4242-0"}, "userdata/launcher.json.tmp-4242-0", "own"},
      {{"userdata/patch-manifest.json/x"}, "userdata/patch-manifest.json/x", "own"},
      {{"userdata/.qorwrite-0123456789abcdef"}, "userdata/.qorwrite-0123456789abcdef", "own"},
      {{"a.bin", "a.bin.qorpart"}, "a.bin.qorpart", "own"},
      {{"data.qorpart/a.bin"}, "data.qorpart/a.bin", "own"},
      {{"data/.qorwrite-0123456789abcdef"}, "data/.qorwrite-0123456789abcdef", "own"},
      {{"QorLauncher.new"}, "QorLauncher.new", "own"},
      {{"QorLauncher.old"}, "QorLauncher.old", "own"},
      {{"QorLauncher.old/x"}, "QorLauncher.old/x", "own"},
#ifndef _WIN32
      // Linux compares names with their case: these are other files.
      {{"a.bin", "A.bin"}, "", ""},
      {{"UserData/patch-index.json", "data/userdata/save.dat", "userdata2"}, "", ""},
#endif
      // The state folder is shared: a release may place its own files there.
      {{"userdata/save.dat", "userdata/keys/patch.lock", "userdata/runner.json.bak",
        "userdata/patch-index.jsonx", "userdata/xlauncher.json"},
       "",
       ""},
      {{"QorLauncher", "QorLauncher.news", "x.qorpart.txt"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    Fixture fx;
    std::map<std::string, std::string> contents;
    for (const auto& path : c.paths) contents[path] = "content of " + path;
    fx.server.publish("7", contents);
    // The map above keeps one entry per path, so publish() cannot list a path twice. The manifest
    // is rebuilt from c.paths instead: "a.bin", "b.bin", "a.bin" gives two contents but three
    // entries, in that order.
    Manifest manifest{"7", {}};
    for (const auto& path : c.paths) {
      for (const File& file : fx.server.manifest().Files) {
        if (file.Path == path) manifest.Files.push_back(file);
      }
    }
    fx.server.setManifest(manifest);
    auto [result, status] = patcher::Run({}, fx.options());
    if (std::string_view(c.refused).empty()) {
      EXPECT_TRUE(status) << status.error().message();
      // What the run itself left in the state folder is what a manifest may not list.
      for (const std::string& file : filesUnder(fx.root.path())) {
        const bool listed = std::ranges::find(c.paths, file) != c.paths.end();
        if (!listed) {
          EXPECT_TRUE(isWorkingName(file, defaultExeName())) << file;
        }
      }
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_TRUE(is(status.error(), ErrServerUnreachable));
    const std::string reason =
        std::string_view(c.why) == "own" ? "is one of the launcher's own files" : "listed twice";
    EXPECT_EQ(status.error().message(), std::string("patcher: update server unreachable: ") +
                                            "manifest: path \"" + c.refused + "\" " + reason);
    // A refused manifest counts as one that was never received: its version "7" is not reported.
    EXPECT_EQ(result.Version, "");
    for (const auto& r : fx.server.requests()) EXPECT_EQ(r.path, "manifest");
    // The lock file is there because the run locks the folder before it judges the manifest.
    EXPECT_EQ(filesUnder(fx.root.path()), std::set<std::string>{"userdata/patch.lock"})
        << "no download, no cached manifest, no index";
  }
}

// A client folder held to Windows' names (the default on Windows) refuses, before anything is
// downloaded, the releases Windows could not store; elsewhere they install as they are.
TEST(UpdateRun, HeldToWindowsNamesRefusesWhatWindowsCannotStore) {
  struct Case {
    std::vector<std::string> paths;
    const char* refused;  // the failure's message after the kind; empty: installs
  };
  // A device name is reserved with an extension too, so "data/aux.pak" is refused. The last
  // release has a non-ASCII letter and a space inside a folder name, both of which Windows stores,
  // so it installs under either setting.
  const Case cases[] = {
      {{"data/aux.pak", "Veyl.exe"},
       R"(manifest: "data/aux.pak" cannot be stored on Windows: a reserved device name)"},
      {{"Data/a.pak", "data/A.pak"},
       R"(manifest: paths "Data/a.pak" and "data/A.pak" name one file in a client folder that ignores case)"},
      {{"notes."},
       R"(manifest: "notes." cannot be stored on Windows: a name ending in a dot or a space)"},
      {{"data/a.pak", "Veyl.exe", "S\xc3\xa3o Paulo/mapa.pak"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    // Running each release both ways shows that the setting causes the refusal, not the paths
    // themselves: with it off, the same files install.
    for (const bool windowsNames : {false, true}) {
      // A Windows folder cannot hold them at all: there they are only ever refused.
      if (!windowsNames && kWindowsFolders) continue;
      Fixture fx;
      std::map<std::string, std::string> contents;
      for (const auto& path : c.paths) contents[path] = "content of " + path;
      fx.server.publish("3", contents);
      Options options = fx.options();
      // Set explicitly instead of left at the platform's default, so the Windows rules are
      // exercised on Linux as well.
      options.WindowsNames = windowsNames;
      auto [result, status] = patcher::Run({}, options);
      if (!windowsNames || std::string_view(c.refused).empty()) {
        EXPECT_TRUE(status) << status.error().message();
        continue;
      }
      ASSERT_FALSE(status);
      EXPECT_TRUE(is(status.error(), ErrServerUnreachable));
      EXPECT_EQ(status.error().message(),
                std::string("patcher: update server unreachable: ") + c.refused);
      // Nothing but the lock is left, so even the acceptable files of a refused release, such as
      // "Veyl.exe" in the first case, were not installed.
      EXPECT_EQ(filesUnder(fx.root.path()), std::set<std::string>{"userdata/patch.lock"});
    }
  }
}

// Names compared as a case-insensitive file system compares them catch, there, what Linux would
// take for other files.
TEST(CheckManifestPaths, FoldsCaseWhereTheClientFolderDoes) {
  struct Case {
    std::vector<std::string> paths;
    const char* refused;  // a part of the failure; empty: the manifest is fine
  };
  // The second case spells É and é in UTF-8 with their cases exchanged, so folding ASCII letters
  // alone would miss it. In the last case "USERDATA/save.dat" folds to a path in the state folder
  // that is not a working name, and passes.
  const Case cases[] = {
      {{"A.bin", "a.bin"}, "paths \"A.bin\" and \"a.bin\" name one file"},
      {{"data/\xc3\x89t\xc3\xa9.pak", "DATA/\xc3\xa9T\xc3\x89.pak"}, "name one file"},
      {{"USERDATA/patch-index.json"}, "\"USERDATA/patch-index.json\" is one of the launcher's own"},
      {{"UserData"}, "\"UserData\" is one of the launcher's own"},
      {{"QORLAUNCHER.new"}, "\"QORLAUNCHER.new\" is one of the launcher's own"},
      {{"x.QORPART"}, "\"x.QORPART\" is one of the launcher's own"},
      {{"data/.QorWrite-0123456789ABCDEF"}, "is one of the launcher's own"},
      {{"a.bin", "b.bin", "USERDATA/save.dat", "QorLauncher"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    Manifest manifest{"1", {}};
    // Each entry gets the same size and digest, so the outcome turns on the paths alone.
    for (const auto& path : c.paths) manifest.Files.push_back(File{path, 1, "00", false});
    // Without the third argument names are compared with their case: "UserData" passes here and is
    // refused below, where it equals "userdata".
    EXPECT_TRUE(checkManifestPaths(manifest, defaultExeName())) << "with case, all differ";
    const Status folded = checkManifestPaths(manifest, defaultExeName(), true);
    if (std::string_view(c.refused).empty()) {
      EXPECT_TRUE(folded) << folded.error().message();
      continue;
    }
    ASSERT_FALSE(folded);
    EXPECT_NE(folded.error().message().find(c.refused), std::string::npos)
        << folded.error().message();
  }
}

// Client folders as players have them: what a new release turns into a folder or a file, names
// the file system cannot store, paths that reach one file, and folders moved to another disk.
// Each run of two ends as the first: a file that cannot be put in place fails every run alone,
// while the others are installed in the first.
TEST(UpdateRun, ClientFoldersAsPlayersHaveThem) {
#ifdef _WIN32
  GTEST_SKIP() << "folder links and Linux name limits: Linux only";
#else
  namespace fs = std::filesystem;
  std::string longName;
  // Each é takes two bytes, so the name is 128 * 2 + 4 = 260 bytes long, over the 255 bytes Linux
  // file systems commonly allow for a name, although it has just 132 characters.
  for (int i = 0; i < 128; ++i) longName += "\xc3\xa9";
  longName += ".bin";
  // Here each part is short and the whole is too long: 248 repeats of 17 bytes plus "f.bin" make
  // 4221 bytes, over Linux's limit of 4096 for a path.
  std::string longPath;
  while (longPath.size() < 4200) longPath += "deep-folder-name/";
  longPath += "f.bin";
  // One folder layout and one release. notInstalled lists the paths that must fail; the warnings
  // can be fewer, as one warning may cover two paths that collide.
  struct Case {
    const char* name;
    std::function<void(const TempDir& root, const TempDir& elsewhere)> setup;
    std::map<std::string, std::string> release;  // "other.bin" is added to each
    std::vector<std::string> failures;           // parts of the failure; none: success
    std::set<std::string> notInstalled;
    std::function<void(const TempDir& root, const TempDir& elsewhere)> check;
    std::size_t warnings = 0;  // per run
  };
  const std::vector<Case> cases = {
      {"a file became a folder and a folder a file",
       [](const TempDir& root, const TempDir&) {
         writeBytes(root.file("music"), "v1 music file");
         fs::create_directories(root.file("maps/old"));
         // The folder is not empty, so putting a file named "maps" in its place takes removing
         // what is inside it first.
         writeBytes(root.file("maps/old/a.map"), "v1 map");
       },
       {{"music/a.ogg", "a"}, {"music/b.ogg", "b"}, {"maps", "v2 maps file"}},
       {},
       {},
       nullptr},
      {"a folder moved to another disk receives its files through the link",
       [](const TempDir& root, const TempDir& elsewhere) {
         fs::create_directories(elsewhere.file("maps"));
         writeBytes(elsewhere.file("maps/a.map"), "v1 map");
         fs::create_directory_symlink(elsewhere.file("maps"), root.file("maps"));
       },
       {{"maps/a.map", "v2 map"}, {"maps/deep/b.map", "v2 b"}},
       {},
       {},
       [](const TempDir& root, const TempDir& elsewhere) {
         // The link itself must survive; replacing it with a real folder would bring the files
         // back to the disk the player moved them away from.
         EXPECT_TRUE(fs::is_symlink(root.file("maps")));
         EXPECT_EQ(readBytes(elsewhere.file("maps/a.map")), "v2 map");
         EXPECT_EQ(readBytes(elsewhere.file("maps/deep/b.map")), "v2 b");
       }},
      {"a linked folder where the release has a file is the player's",
       [](const TempDir& root, const TempDir& elsewhere) {
         // The same layout as the case before, but here the release wants a file called "maps".
         // Installing it would mean removing the player's link, so that path fails and the rest
         // goes on.
         fs::create_directories(elsewhere.file("maps"));
         writeBytes(elsewhere.file("maps/a.map"), "player's");
         fs::create_directory_symlink(elsewhere.file("maps"), root.file("maps"));
       },
       {{"maps", "v2 maps file"}},
       {"\"maps\": a link to a folder stands where the release has a file"},
       {"maps"},
       [](const TempDir& root, const TempDir& elsewhere) {
         EXPECT_TRUE(fs::is_symlink(root.file("maps")));
         EXPECT_EQ(readBytes(elsewhere.file("maps/a.map")), "player's");
       },
       1},
      {"names the file system cannot store",
       [](const TempDir&, const TempDir&) {},
       {{longName, "x"}, {longPath, "y"}, {"a.bin", "a"}},
       {"name too long", "and 1 more files failed"},
       {longName, longPath},
       nullptr,
       2},
      {"two paths that reach one file",
       [](const TempDir& root, const TempDir&) {
         // "data" points at its own parent folder, so "data/x.bin" and "x.bin" are the same file.
         // Whichever was written last would spoil the other, so neither is installed and the pair
         // gives one warning.
         fs::create_directory_symlink(".", root.file("data"));
       },
       {{"x.bin", "one"}, {"data/x.bin", "two"}},
       {"\"data/x.bin\" and \"x.bin\" are one file in the client folder"},
       {"x.bin", "data/x.bin"},
       nullptr,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    TempDir elsewhere;
    c.setup(fx.root, elsewhere);
    auto release = c.release;
    // A file with nothing wrong about it, to show that the failing paths do not hold back the
    // others.
    release["other.bin"] = "other";
    fx.server.publish("2", release);
    Options options = fx.options();
    std::vector<std::string> warnings;
    options.OnWarning = [&](const std::string& line) { warnings.push_back(line); };
    // The options and the folder are kept for the second run, which must repeat the failure and
    // find nothing left to install.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      auto [result, status] = patcher::Run({}, options);
      if (c.failures.empty()) {
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(result.Updated, run == 0 ? static_cast<int>(release.size()) : 0);
      } else {
        ASSERT_FALSE(status);
        for (const std::string& part : c.failures) {
          EXPECT_NE(status.error().message().find(part), std::string::npos)
              << status.error().message();
        }
        // In the case of the overlong names the release has four files with "other.bin" and two
        // cannot be stored, so the first run installs 2 and the second 0.
        EXPECT_EQ(result.Updated,
                  run == 0 ? static_cast<int>(release.size() - c.notInstalled.size()) : 0);
      }
      for (const auto& [path, content] : release) {
        if (c.notInstalled.count(path)) continue;
        EXPECT_EQ(readBytes(fx.root.file(path)), content) << path;
      }
      if (c.check) c.check(fx.root, elsewhere);
    }
    // The list gathers both runs, hence twice the figure: two names that cannot be stored give
    // four warnings.
    EXPECT_EQ(warnings.size(), 2 * c.warnings) << "each failure is a warning in each run";
  }
#endif
}

// Whatever steps come first, a failure to move the new launcher in must leave the old one under
// its own name.
TEST(SwapExecutable, PutsTheOldOneBackWhenTheSecondRenameFails) {
  TempDir dir;
  const std::string exe = dir.file("QorLauncher");
  writeBytes(exe, "old");
  writeBytes(exe + ".new", "new");
  writeBytes(exe + ".old", "older");
  const auto saved = fileOps().renameExecutable;
  fileOps().renameExecutable = [&](const std::string& from, const std::string& to) -> Status {
    // Fails just the rename that brings in the new file. Other renames go through, including any
    // that puts the old launcher back.
    if (from == exe + ".new") return fail(Error::fromErrno("rename " + from, ETXTBSY));
    return saved(from, to);
  };
  Status swapped = SwapExecutable(exe, exe + ".new");
  fileOps().renameExecutable = saved;
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(is(swapped.error(), ErrFileInUse));
  EXPECT_EQ(readBytes(exe), "old");
  EXPECT_EQ(readBytes(exe + ".new"), "new");
  // The "older" copy from an earlier swap is gone too: after a failed swap no .old file remains.
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
}

TEST(SwapExecutable, TheLauncherNameNeverStandsEmpty) {
#ifdef _WIN32
  GTEST_SKIP() << "the swap of a running program on Linux; Windows: swap_executable_test";
#else
  TempDir dir;
  const std::string exe = dir.file("QorLauncher");
  writeBytes(exe, "old");
  writeBytes(exe + ".new", "new");
  writeBytes(exe + ".old", "older");
  const auto saved = fileOps().renameExecutable;
  std::vector<std::string> seen;  // what the launcher's name held before each rename
  fileOps().renameExecutable = [&](const std::string& from, const std::string& to) -> Status {
    // Looks at the launcher's name just before each rename. Moving the old file away first would
    // show up as "(nothing)" at the following one.
    seen.push_back(std::filesystem::exists(exe) ? readBytes(exe) : "(nothing)");
    return saved(from, to);
  };
  Status swapped = SwapExecutable(exe, exe + ".new");
  fileOps().renameExecutable = saved;
  ASSERT_TRUE(swapped) << swapped.error().message();
  // The old launcher gets its second name through a hard link, not a rename. A single rename then
  // replaces the launcher's name in one step, so a crash at any moment leaves either the old or
  // the new program there.
  EXPECT_EQ(seen, std::vector<std::string>{"old"}) << "one rename, over the old launcher";
  EXPECT_EQ(readBytes(exe), "new");
  // The hard link keeps the old file alive after its first name is taken over, and it has
  // displaced the "older" content.
  EXPECT_EQ(readBytes(exe + ".old"), "old");
  EXPECT_FALSE(std::filesystem::exists(exe + ".new"));
#endif
}

TEST(SwapExecutable, FailuresAreInUseAndLeaveTheLauncherInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "the swap of a running program on Linux; Windows: swap_executable_test";
#else
  struct Case {
    const char* name;
    int linkErrno;    // 0: the link works
    int renameErrno;  // 0: the renames work
    bool ok;
    const char* oldFile;  // what "<exe>.old" holds afterwards; empty: absent
  };
  // EPERM and EOPNOTSUPP from link are taken as a file system without hard links and lead to two
  // renames, while EIO ends the swap at once. In the last row the launcher has already moved to
  // .old when the second rename fails, so it must be moved back. Each failing row ends without an
  // .old file.
  const Case cases[] = {
      {"the link fails", EIO, 0, false, ""},
      {"the rename fails after the link", 0, ETXTBSY, false, ""},
      {"no hard links on this file system: two renames", EPERM, 0, true, "old"},
      {"no hard links, and the second rename fails", EOPNOTSUPP, ETXTBSY, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string exe = dir.file("QorLauncher");
    writeBytes(exe, "old");
    writeBytes(exe + ".new", "new");
    writeBytes(exe + ".old", "older");
    const FileOps saved = fileOps();
    fileOps().link = [&](const std::string& from, const std::string& to) -> Status {
      if (c.linkErrno != 0) return fail(Error::fromErrno("link " + from, c.linkErrno));
      return saved.link(from, to);
    };
    fileOps().renameExecutable = [&](const std::string& from, const std::string& to) -> Status {
      // Matching on the source lets the fallback's first rename and the move back work, so the
      // failure strikes when the launcher's name is empty.
      if (c.renameErrno != 0 && from == exe + ".new") {
        return fail(Error::fromErrno("rename " + from, c.renameErrno));
      }
      return saved.renameExecutable(from, to);
    };
    Status swapped = SwapExecutable(exe, exe + ".new");
    fileOps() = saved;
    EXPECT_EQ(static_cast<bool>(swapped), c.ok);
    if (!swapped) {
      // Whatever error number the system gave, EIO included, the caller sees the one kind,
      // ErrFileInUse.
      EXPECT_TRUE(is(swapped.error(), ErrFileInUse)) << swapped.error().message();
    }
    EXPECT_EQ(readBytes(exe), c.ok ? "new" : "old");
    EXPECT_EQ(std::filesystem::exists(exe + ".new"), !c.ok);
    // An absent file reads as an empty string here, which matches the empty oldFile in the table.
    const std::string old = std::filesystem::exists(exe + ".old") ? readBytes(exe + ".old") : "";
    EXPECT_EQ(old, c.oldFile);
  }
#endif
}

TEST(UpdateRun, ABusyFileGetsOneMorePass) {
  Fixture fx;
  fx.server.publish("5", sampleClient());
  fx.server.setFault("data/b.pak",
                     [](const testing::PatchRequest&, testing::PatchResponse& res, int attempt) {
                       // Attempts count from 1. Returning false leaves the request to the server's
                       // normal answer, so the fault hits the first request alone.
                       if (attempt > 1) return false;
                       res.status = 503;
                       return true;
                     });
  Options options = fx.options();
  options.Workers = 1;  // b.pak fails before anything after it starts
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 4) << "both passes add up";
  EXPECT_EQ(fx.server.fileRequests("data/b.pak").size(), 2u);
  std::size_t manifestRequests = 0;
  for (const auto& r : fx.server.requests()) manifestRequests += r.path == "manifest";
  // Each pass fetches the manifest again. Two manifest requests and two for the file show that the
  // 503 was not retried within the first pass but left to the second.
  EXPECT_EQ(manifestRequests, 2u);
}

TEST(UpdateRun, CorruptFileFailsAfterTheSecondPass) {
  Fixture fx;
  fx.server.publish("5", sampleClient());
  fx.server.setFault("data/b.pak",
                     [](const testing::PatchRequest&, testing::PatchResponse& res, int) {
                       // "BBB" is as long as "bbb", so the size looks right and only the digest
                       // can tell them apart.
                       res.set_content("BBB", "application/octet-stream");
                       return true;
                     });
  auto [result, status] = patcher::Run({}, fx.options());
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), ErrChecksumMismatch));
  // A bad digest does not stop the other transfers, unlike the 403 in the test on stopping
  // transfers below.
  EXPECT_EQ(result.Updated, 3) << "the other files, all in the first pass";
  EXPECT_EQ(fx.server.fileRequests("data/b.pak").size(), 6u) << "three attempts in each pass";
}

TEST(UpdateRun, StopDuringTheRetryPauseEndsAtOnce) {
  Fixture fx;
  fx.server.publish("5", {{"a", "a"}});
  fx.server.setFault("a", [](const testing::PatchRequest&, testing::PatchResponse& res, int) {
    res.status = 503;
    return true;
  });
  Options options = fx.options();
  // Far longer than the test should take, so a pause that did not listen to the stop token would
  // be plain to see.
  options.RetryDelay = 60s;
  std::stop_source stop;
  std::thread canceller([&] {
    while (fx.server.fileRequests("a").empty()) std::this_thread::sleep_for(2ms);
    // The request being recorded does not mean it has been answered; this gives the run time to
    // receive the 503 and enter its pause.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto [result, status] = patcher::Run(stop.get_token(), options);
  // Joined before the assertions, because destroying a thread that is still joinable ends the
  // process.
  canceller.join();
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), kCanceled));
  EXPECT_EQ(result.Version, "5");
}

TEST(UpdateRun, OneFailingFileStopsTheOtherTransfersAtOnce) {
  Fixture fx;
  std::map<std::string, std::string> client;
  // Numbers from 10 to 21 keep the names at equal length, so their alphabetical order is also
  // their numeric order.
  for (int i = 0; i < 12; ++i)
    client["f" + std::to_string(10 + i)] = "content " + std::to_string(i);
  fx.server.publish("5", client);
  std::atomic<bool> release = false;
  // f10 and f11 finish; f12 fails at once; f13 and later stall until cancelled.
  for (int i = 13; i < 22; ++i) {
    fx.server.setFault("f" + std::to_string(i),
                       [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
                         // The headers go out at once and the body never comes, so the client sits
                         // in the middle of a transfer and only cancelling can end it early.
                         res.set_chunked_content_provider("application/octet-stream",
                                                          [&](std::size_t, testing::PatchSink&) {
                                                            while (!release)
                                                              std::this_thread::sleep_for(5ms);
                                                            // Returning false breaks the answer off instead of
                                                            // ending it as a complete body.
                                                            return false;
                                                          });
                         return true;
                       });
  }
  fx.server.setFault("f12", [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
    // Holds back the failure until f10 and f11 have been requested, which needs these transfers to
    // run side by side.
    while (fx.server.fileRequests("f11").empty() || fx.server.fileRequests("f10").empty()) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(50ms);  // let f10 and f11 land
    res.status = 403;
    return true;
  });
  auto [result, status] = patcher::Run({}, fx.options());
  // Lets the stalled handlers finish. It comes before the assertions so that a failing one cannot
  // leave them looping.
  release = true;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "f12: 403 Forbidden");
  EXPECT_EQ(result.Updated, 2);
  // The index is written even though the run failed, so the next run can rely on the two files
  // that were completed.
  Index index = LoadIndex(fx.root.file("userdata/patch-index.json"));
  EXPECT_NE(index.find("f10"), nullptr);
  EXPECT_NE(index.find("f11"), nullptr);
  EXPECT_EQ(index.find("f13"), nullptr);
  std::size_t started = 0;
  for (int i = 13; i < 22; ++i) started += fx.server.fileRequests("f" + std::to_string(i)).size();
  // Nine files could stall, f13 to f21. At most three may have been requested: those already under
  // way when f12 failed.
  EXPECT_LE(started, 3u) << "no transfer starts after the failure";
}

TEST(UpdateRun, ASecondRunOnTheSameFolderWaitsForTheFirst) {
  Fixture fx;
  fx.server.publish("5", {{"a", "a"}});
  std::atomic<bool> release = false;
  std::atomic<bool> firstInside = false;
  fx.server.setFault("a", [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
    // Tells the test that the first run is past taking the folder's lock and in the middle of a
    // download, so the second run is sure to meet it.
    firstInside = true;
    while (!release) std::this_thread::sleep_for(2ms);
    res.set_content("a", "application/octet-stream");
    return true;
  });
  std::thread first([&] { EXPECT_TRUE(patcher::Run({}, fx.options()).second); });
  while (!firstInside) std::this_thread::sleep_for(2ms);
  std::atomic<bool> waited = false;
  Options second = fx.options();
  // Nothing else sets release, so the first run cannot finish until the second has reported that
  // it is waiting.
  second.OnWaitForOtherRun = [&] {
    waited = true;
    release = true;
  };
  auto [result, status] = patcher::Run({}, second);
  first.join();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(status);
  // The second run compares files after it gets the lock, not before; otherwise it would have
  // counted "a" as missing and downloaded it again.
  EXPECT_EQ(result.Updated, 0) << "the second run found the first one's work done";
}

}  // namespace
}  // namespace qor::patcher
