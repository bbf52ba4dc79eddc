/*
 * Runs planning on temporary client folders and checks which files it would download, what it
 * reports and what it leaves in the index. Manifest entries are built from content, so their size
 * and digest agree, and the folder and index are then arranged to match or contradict them.
 * Reading is observed, failed or interrupted by replacing the open function in the shared file
 * operations, which must be put back before the next test. Short manifests cover the judgement of
 * single files, and one of 1100 entries covers a first pass spread over workers. The later tests
 * cover failures, obstacles and stop requests.
 */
#include "patcher/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/sha256.h"
#include "patcher/file_ops.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;
using testing::writeBytes;

std::string digestOf(const std::string& content) {
  const auto d = sha256(content);
  return toHex(d.data(), d.size());
}

// With `keep` set, a file that exists is left as the player has it; it is planned only when
// missing.
File fileOf(const std::string& path, const std::string& content, bool keep = false) {
  return File{path, static_cast<std::int64_t>(content.size()), digestOf(content), keep};
}

// Counts the files planning opens for reading.
class CountingOpens {
 public:
  // The hook captures `this`, so the object must outlive the planning it watches. The lock is
  // needed because planning may open files from several threads, and it is held during the open
  // itself, so opens happen one at a time while counting.
  CountingOpens() : saved_(fileOps().openForRead) {
    fileOps().openForRead = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.insert(path);
      return saved_(path);
    };
  }
  // Puts the saved function back; without this, later opens would call into a destroyed object.
  ~CountingOpens() { fileOps().openForRead = saved_; }
  bool opened(const std::string& path) {
    std::lock_guard lock(mu_);
    return opened_.count(path) > 0;
  }
  // Counts distinct paths: a file opened twice counts once.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return opened_.size();
  }

 private:
  decltype(FileOps::openForRead) saved_;
  std::mutex mu_;
  std::set<std::string> opened_;
};

std::vector<std::string> pathsOf(const Plan& planned) {
  std::vector<std::string> out;
  for (const File& f : planned.files) out.push_back(f.Path);
  return out;
}

TEST(Plan, EmptyManifestReportsOnce) {
  TempDir root;
  Index index;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto planned = plan(Manifest{}, root.path(), index,
                      [&](std::int64_t c, std::int64_t t) { calls.emplace_back(c, t); });
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->files.empty());
  EXPECT_EQ(planned->totalBytes, 0);
  // An empty manifest still gives one report, 0 of 0, so a progress display hears that the check
  // is over.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

TEST(Plan, JudgesEachFileByTheCheapestSoundMeans) {
  TempDir root;
  writeBytes(root.file("good.pak"), "good");
  writeBytes(root.file("stale.pak"), "old content");
  writeBytes(root.file("kept.ini"), "player edited");
  writeBytes(root.file("indexed.pak"), "indexed");
  writeBytes(root.file("touched.pak"), "touched");
  writeBytes(root.file("upper.pak"), "upper");
  writeBytes(root.file("vouched.pak"), "vouched");
  // Neither holds a copy, and reading either would never end: a FIFO waits for a writer, the
  // device goes on for ever.
  ASSERT_EQ(::mkfifo(root.file("fifo.pak").c_str(), 0644), 0);
  // The name leads to a device through a link, so the judgement has to depend on what the link
  // reaches.
  std::filesystem::create_symlink("/dev/zero", root.file("zero.pak"));
  // Partial files left by interrupted runs: beside files found up to date (by their digest or
  // by the index) they go; beside a file still to download it stays.
  for (const char* name : {"good.pak", "vouched.pak", "stale.pak"}) {
    // The suffix is added to the full name, so "good.pak" has its partial file at
    // "good.pak.qorpart".
    writeBytes(root.file(std::string(name) + ".qorpart"), "partial");
  }

  Index index;
  auto stat = [&](const std::string& name) { return *statFile(root.file(name)); };
  // The index vouches for indexed.pak with a digest the manifest no longer has.
  index.set("indexed.pak", {stat("indexed.pak").size, stat("indexed.pak").modUnixNano, "old"});
  // touched.pak: right content, but the recorded time is not the file's.
  index.set("touched.pak", {7, stat("touched.pak").modUnixNano - 1, digestOf("touched")});
  // kept.ini: the index says its digest differs; keep files are never judged.
  index.set("kept.ini", {13, stat("kept.ini").modUnixNano, "other"});
  // Size, time and digest all agree, so this file is neither opened nor planned.
  index.set("vouched.pak", {7, stat("vouched.pak").modUnixNano, digestOf("vouched")});

  // The content on disk is right but the manifest's digest is in capitals. Digests are compared as
  // text, letter case included, so the file is hashed and then planned.
  File upper = fileOf("upper.pak", "upper");
  std::transform(upper.SHA256.begin(), upper.SHA256.end(), upper.SHA256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Manifest manifest{
      "1",
      {fileOf("good.pak", "good"), fileOf("stale.pak", "new content"),
       fileOf("kept.ini", "published", true), fileOf("missing-keep.ini", "x", true),
       fileOf("indexed.pak", "published"), fileOf("touched.pak", "touched"),
       fileOf("missing.pak", "abc"), upper, fileOf("vouched.pak", "vouched"),
       fileOf("fifo.pak", "fifo"), fileOf("zero.pak", "zero"), fileOf("../escape", "x")}};

  CountingOpens opens;
  std::vector<std::string> warnings;
  std::vector<std::int64_t> counts;
  auto planned = plan(
      manifest, root.path(), index,
      [&](std::int64_t checked, std::int64_t total) {
        // The total is the manifest's length: kept files and the refused path count towards it
        // too.
        EXPECT_EQ(total, 12);
        counts.push_back(checked);
      },
      [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(planned) << planned.error().message();

  // The plan follows the manifest's order, although some entries are settled without reading and
  // others after hashing.
  EXPECT_EQ(pathsOf(*planned),
            (std::vector<std::string>{"stale.pak", "missing-keep.ini", "indexed.pak", "missing.pak",
                                      "upper.pak", "fifo.pak", "zero.pak"}));
  // These are the sizes the manifest gives, not those on disk: "new content" is 11 bytes,
  // "published" is 9, and the sum is 37.
  EXPECT_EQ(planned->totalBytes, 11 + 1 + 9 + 3 + 5 + 4 + 4);
  // An unsafe path is left out with a warning and does not fail the plan.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"patcher: skipped: patcher: unsafe path \"../escape\""}));

  // The two files that must not be opened are settled by the keep flag and by the index entry.
  EXPECT_FALSE(opens.opened(root.file("kept.ini")));
  EXPECT_FALSE(opens.opened(root.file("indexed.pak")));
  EXPECT_TRUE(opens.opened(root.file("touched.pak")));
  EXPECT_EQ(opens.count(), 6u) << "good, stale, touched, upper, fifo and zero are hashed";
  EXPECT_FALSE(index.find("fifo.pak")) << "what holds no copy is not vouched for";
  EXPECT_FALSE(index.find("zero.pak"));
  EXPECT_FALSE(std::filesystem::exists(root.file("good.pak.qorpart")));
  EXPECT_FALSE(std::filesystem::exists(root.file("vouched.pak.qorpart")));
  EXPECT_TRUE(std::filesystem::exists(root.file("stale.pak.qorpart")));

  // After hashing, the entry carries the file's real time, so the next run can judge the file
  // without reading it.
  EXPECT_EQ(*index.find("touched.pak"),
            (IndexEntry{7, stat("touched.pak").modUnixNano, digestOf("touched")}));
  EXPECT_EQ(index.find("stale.pak")->SHA256, digestOf("old content"))
      << "the computed digest is recorded even when it differs";
  // The entry of a kept file is neither refreshed nor removed.
  EXPECT_EQ(index.find("kept.ini")->SHA256, "other");

  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end())
      << "strictly increasing";
  // The last report reaches the total, with the skipped path included.
  EXPECT_EQ(counts.back(), 12);
}

// A manifest long enough for the first pass to spread it over several workers: missing files,
// with the files of `special` at their positions.
Manifest longManifest(const std::map<std::size_t, File>& special) {
  Manifest manifest{"1", {}};
  for (std::size_t i = 0; i < 1100; ++i) {
    const auto found = special.find(i);
    // Adding 10000 gives the filler names five digits each, from 10000 to 11099, so they are
    // unique and none of them exists on disk.
    manifest.Files.push_back(
        found != special.end() ? found->second : fileOf("gone/" + std::to_string(10000 + i), "x"));
  }
  return manifest;
}

TEST(Plan, ALongManifestIsJudgedAsInOnePassInManifestOrder) {
  TempDir root;
  std::filesystem::create_directory(root.file("data"));
  writeBytes(root.file("data/kept.ini"), "player edited");
  writeBytes(root.file("data/indexed.pak"), "indexed");
  writeBytes(root.file("data/good.pak"), "good");
  writeBytes(root.file("data/stale.pak"), "old");
  Index index;
  const FileStat indexed = *statFile(root.file("data/indexed.pak"));
  // The real size and time let the index settle this file in the first pass, without an open.
  index.set("data/indexed.pak", {indexed.size, indexed.modUnixNano, "old"});
  // The time 0 is not the file's, which would normally call for hashing; the keep flag comes first
  // and the file stays unopened.
  index.set("data/kept.ini", {13, 0, "other"});

  // The special entries are spread from position 3 to 1050, so that they fall into different
  // stretches of the manifest if it is divided among workers.
  const Manifest manifest = longManifest({
      {3, fileOf("../escape", "x")},
      {300, fileOf("data/kept.ini", "published", true)},
      {520, fileOf("data/missing.pak", "abc")},
      {600, fileOf("data/indexed.pak", "published")},
      {700, fileOf("a//b", "x")},
      {800, fileOf("data/good.pak", "good")},
      {1050, fileOf("data/stale.pak", "new")},
  });
  CountingOpens opens;
  std::vector<std::string> warnings;
  std::vector<std::int64_t> counts;
  auto planned = plan(
      manifest, root.path(), index,
      [&](std::int64_t checked, std::int64_t total) {
        EXPECT_EQ(total, 1100);
        counts.push_back(checked);
      },
      [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(planned) << planned.error().message();

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    const std::string& path = manifest.Files[i].Path;
    // Of the seven special entries three are planned; the two unsafe paths, the kept file and the
    // good one are not. With the 1093 filler files that makes 1096.
    if (path.starts_with("gone/") || i == 520 || i == 600 || i == 1050) expected.push_back(path);
  }
  EXPECT_EQ(pathsOf(*planned), expected) << "missing, indexed with another digest, stale";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{R"(patcher: skipped: patcher: unsafe path "../escape")",
                                      R"(patcher: skipped: patcher: unsafe path "a//b")"}));
  // Missing files need no reading, so the two present files that the index says nothing of are the
  // ones opened.
  EXPECT_EQ(opens.count(), 2u);
  EXPECT_TRUE(opens.opened(root.file("data/good.pak")));
  EXPECT_TRUE(opens.opened(root.file("data/stale.pak")));
  // Two of the 1100 entries need reading, so the first report is 1100 - 2 = 1098 and each hashed
  // file adds one.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1098, 1099, 1100}))
      << "the first pass once, then each file read";
}

TEST(Plan, TheFirstFailureInManifestOrderEndsALongFirstPass) {
  TempDir root;
  // The link points to itself, so asking about anything below it fails with an error other than
  // "not found".
  std::filesystem::create_directory_symlink("loop", root.file("loop"));
  std::filesystem::create_directory(root.file("data"));
  writeBytes(root.file("data/unread.pak"), "not indexed");
  // Entries 600 and 900 both fail, and a worker may meet the later one first; the error reported
  // must still be that of entry 600. The unsafe path at 610 comes after the failure, so it gives
  // no warning, while the one at 100 does.
  const Manifest manifest = longManifest({
      {100, fileOf("./a", "x")},
      {200, fileOf("data/unread.pak", "x")},
      {600, fileOf("loop/x", "x")},
      {610, fileOf("/abs", "x")},
      {900, fileOf("loop/y", "x")},
  });
  CountingOpens opens;
  Index index;
  std::vector<std::string> warnings;
  int reports = 0;
  auto planned = plan(
      manifest, root.path(), index, [&](std::int64_t, std::int64_t) { ++reports; },
      [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "stat " + root.file("loop/x") + ": Too many levels of symbolic links");
  EXPECT_EQ(warnings, (std::vector<std::string>{R"(patcher: skipped: patcher: unsafe path "./a")"}))
      << "only what comes before the failure";
  EXPECT_EQ(opens.count(), 0u) << "nothing is read once the first pass failed";
  // Progress is first reported when the first pass has succeeded, so a failure there gives no
  // report.
  EXPECT_EQ(reports, 0);

  std::stop_source stop;
  // The stop is requested before planning starts. The result is then a cancellation, not the error
  // of entry 600, and even the warning for entry 100 is withheld.
  stop.request_stop();
  warnings.clear();
  planned = plan(
      manifest, root.path(), index, nullptr,
      [&](const std::string& line) { warnings.push_back(line); }, stop.get_token());
  ASSERT_FALSE(planned);
  EXPECT_TRUE(is(planned.error(), kCanceled));
  EXPECT_TRUE(warnings.empty());
}

TEST(Plan, AHashFailureEndsPlanningAndKeepsWhatWasLearned) {
  TempDir root;
  Manifest manifest{"1", {}};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    writeBytes(root.file(name), name);
    manifest.Files.push_back(fileOf(name, name));
  }
  const auto saved = fileOps().openForRead;
  // The return type is written out because the two returns have different types. `qor::File` is
  // the open file; a bare `File` here would be the manifest entry.
  fileOps().openForRead = [&](const std::string& path) -> Result<qor::File> {
    if (path == root.file("f20")) return fail(Error::fromErrno("open " + path, EIO));
    return saved(path);
  };
  Index index;
  auto planned = plan(manifest, root.path(), index, nullptr);
  // Put back before the assertions, because a failing ASSERT leaves the test at once and the hook
  // refers to local variables.
  fileOps().openForRead = saved;
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "open " + root.file("f20") + ": Input/output error");
  // What was hashed before the failure stays in the index, so another run need not read it again.
  // How many entries that is depends on the order of the work, so only the bounds are checked; f20
  // itself can never be among them.
  EXPECT_FALSE(index.entries().empty());
  EXPECT_LT(index.entries().size(), 40u);
}

TEST(Plan, AFileThatCannotBeQueriedFailsAtOnce) {
  TempDir root;
  std::filesystem::create_directory_symlink("loop", root.file("loop"));
  writeBytes(root.file("b"), "b");
  CountingOpens opens;
  Index index;
  auto planned =
      plan(Manifest{"1", {fileOf("loop/a", "a"), fileOf("b", "x")}}, root.path(), index, nullptr);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "stat " + root.file("loop/a") + ": Too many levels of symbolic links");
  EXPECT_EQ(opens.count(), 0u) << "nothing is hashed";
}

// What stands where a file must go, names the file system cannot store and paths that reach one
// entry: each fails its files alone, or is planned to go, while the others are judged as ever.
TEST(Plan, FilesThatCannotBeReachedFailAloneWhileTheOthersArePlanned) {
  namespace fs = std::filesystem;
  // One row describes a folder, the release's files and the full outcome. The loop below runs each
  // row in a fresh folder with an empty index.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<File> files;  // "other.bin" (missing) is added to each
    // The expected paths in manifest order; "other.bin" is appended to the manifest, so it comes
    // last.
    std::vector<std::string> planned;
    std::map<std::string, std::pair<std::string, bool>> obstacles;  // path: (local, folder)
    std::vector<std::string> failures;  // a part of each failure's text, in manifest order
    // Handed to planning as its answer on case, so folding can be tested on a system that tells
    // case apart. Rows that leave it out get false.
    bool foldCase = false;
  };
  // "é" takes two bytes, so the name has 128 * 2 + 4 = 260 bytes, though only 132 characters.
  // Linux file systems commonly limit a name to 255 bytes, not characters.
  const std::string longName = [] {
    std::string name;
    for (int i = 0; i < 128; ++i) name += "\xc3\xa9";
    return name + ".bin";
  }();
  // Here each segment is short and the whole is too long: 248 folders of 17 bytes and "f.bin" make
  // 4221 bytes, beyond Linux's limit of 4096 for a path.
  const std::string longPath = [] {
    std::string path;
    while (path.size() < 4200) path += "deep-folder-name/";
    return path + "f.bin";
  }();
  // The rows separate what may be cleared away from what must stay. Unlisted plain files and
  // folders become obstacles and their files are still planned; links and files of the release
  // stay, and the entries they block fail. The 250-letter name fits in 255 bytes by itself, but
  // not with the 8 bytes of ".qorpart".
  const std::vector<Case> cases = {
      {"a folder of old files where the release has a file goes",
       [](const TempDir& r) {
         // Nothing in this folder is listed by the release, so it is recorded as an obstacle, with
         // the flag that marks a folder.
         fs::create_directories(r.file("maps/old"));
         writeBytes(r.file("maps/old/a.map"), "old");
       },
       {fileOf("maps", "now a file")},
       {"maps", "other.bin"},
       {{"maps", {"maps", true}}},
       {}},
      {"a plain file where the release has a folder goes",
       [](const TempDir& r) { writeBytes(r.file("music"), "old file"); },
       {fileOf("music/a.ogg", "a"), fileOf("music/b.ogg", "b")},
       {"music/a.ogg", "music/b.ogg", "other.bin"},
       {{"music/a.ogg", {"music", false}}, {"music/b.ogg", {"music", false}}},
       {}},
      {"a folder holding listed files stays and fails its file",
       [](const TempDir& r) {
         // "maps/x" is listed and up to date, so clearing the folder for the file "maps" would
         // destroy a file of the release. Only "maps" fails.
         fs::create_directories(r.file("maps"));
         writeBytes(r.file("maps/x"), "x");
       },
       {fileOf("maps", "file"), fileOf("maps/x", "x")},
       {"other.bin"},
       {},
       {"\"maps\": a folder holding files of the release"}},
      {"a link to a folder is the player's and fails its file",
       [](const TempDir& r) {
         // Unlike a real folder of unlisted files, the link is not taken as an obstacle.
         fs::create_directories(r.file("elsewhere"));
         fs::create_directory_symlink("elsewhere", r.file("maps"));
       },
       {fileOf("maps", "file")},
       {"other.bin"},
       {},
       {"\"maps\": a link to a folder stands where the release has a file"}},
      {"a listed file where a folder must be fails the files under it",
       [](const TempDir& r) { writeBytes(r.file("music"), "music"); },
       {fileOf("music", "music"), fileOf("music/a.ogg", "a")},
       {"other.bin"},
       {},
       {"\"music/a.ogg\": \"music\" is a file of the release, not a folder"}},
      {"a link where a folder must be is left",
       [](const TempDir& r) {
         // The link leads to a plain file. A plain file itself would be an obstacle to clear, as
         // in the row for "music" above; the link makes the file under it fail instead.
         writeBytes(r.file("target"), "t");
         fs::create_symlink("target", r.file("music"));
       },
       {fileOf("music/a.ogg", "a")},
       {"other.bin"},
       {},
       {"\"music/a.ogg\": \"music\" is not a folder"}},
      {"names too long for the file system",
       [](const TempDir&) {},
       {fileOf(longName, "x"), fileOf(longPath, "y")},
       {"other.bin"},
       {},
       {longName + "\": name too long", "f.bin\": name too long"}},
      {"a name that fits only without the partial file's suffix",
       [](const TempDir&) {},
       {fileOf(std::string(250, 'n'), "x")},
       {"other.bin"},
       {},
       {"with the suffix of its partial file"}},
      {"two paths through a linked folder, both missing",
       [](const TempDir& r) { fs::create_directory_symlink(".", r.file("data")); },
       {fileOf("data/x.bin", "one"), fileOf("x.bin", "two")},
       {"other.bin"},
       {},
       {"\"data/x.bin\" and \"x.bin\" are one file"}},
      {"two paths through a linked folder, one up to date",
       [](const TempDir& r) {
         // "data" leads back to the root, so both paths reach the same entry. Both are dropped,
         // even though the content on disk is right for "x.bin": no content could satisfy the two
         // digests at once.
         fs::create_directory_symlink(".", r.file("data"));
         writeBytes(r.file("x.bin"), "two");
       },
       {fileOf("data/x.bin", "one"), fileOf("x.bin", "two")},
       {"other.bin"},
       {},
       {"are one file"}},
      {"names that differ only in case, where case is folded",
       [](const TempDir& r) {
         // Each file on disk matches one of its two spellings, yet both pairs fail, with one
         // failure per pair. The second pair needs folding beyond ASCII: "É" is C3 89 and "é" is
         // C3 A9.
         writeBytes(r.file("A.bin"), "a");
         writeBytes(r.file("\xc3\x89t\xc3\xa9.bin"), "b");
       },
       {fileOf("A.bin", "a"), fileOf("a.bin", "b"), fileOf("\xc3\x89t\xc3\xa9.bin", "b"),
        fileOf("\xc3\xa9t\xc3\xa9.bin", "c")},
       {"other.bin"},
       {},
       {"\"A.bin\" and \"a.bin\"", "are one file"},
       true},
      {"the same names are two where case counts",
       [](const TempDir& r) { writeBytes(r.file("A.bin"), "a"); },
       {fileOf("A.bin", "a"), fileOf("a.bin", "b")},
       {"a.bin", "other.bin"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.setup(root);
    Manifest manifest{"1", c.files};
    // An ordinary missing file in each row shows that the trouble with the others does not stop
    // planning.
    manifest.Files.push_back(fileOf("other.bin", "other"));
    Index index;
    std::vector<std::int64_t> counts;
    auto planned = plan(
        manifest, root.path(), index,
        [&](std::int64_t checked, std::int64_t) { counts.push_back(checked); }, nullptr, {},
        c.foldCase);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(pathsOf(*planned), c.planned);
    std::map<std::string, std::pair<std::string, bool>> obstacles;
    for (const auto& [path, obstacle] : planned->obstacles) {
      // Cuts off the root and the slash after it, so the table can hold paths relative to the
      // root.
      obstacles[path] = {obstacle.local.substr(root.path().size() + 1), obstacle.folder};
    }
    EXPECT_EQ(obstacles, c.obstacles);
    // An ASSERT, because the loop below indexes both lists by the same position.
    ASSERT_EQ(planned->failures.size(), c.failures.size());
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_NE(planned->failures[i].message().find(c.failures[i]), std::string::npos)
          << planned->failures[i].message();
    }
    ASSERT_FALSE(counts.empty());
    // Entries that failed count as checked, so progress still ends at the manifest's length.
    EXPECT_EQ(counts.back(), static_cast<std::int64_t>(manifest.Files.size()));
  }
}

TEST(Plan, AStopRequestEndsHashing) {
  TempDir root;
  Manifest manifest{"1", {}};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    writeBytes(root.file(name), name);
    manifest.Files.push_back(fileOf(name, name));
  }
  std::stop_source stop;
  const auto saved = fileOps().openForRead;
  // Atomic because files may be opened from several threads at once.
  std::atomic<int> opened = 0;
  fileOps().openForRead = [&](const std::string& path) {
    // The request comes during the third open, when planning is already hashing, unlike the stop
    // requested beforehand in the long manifest's test.
    if (++opened == 3) stop.request_stop();
    return saved(path);
  };
  Index index;
  auto planned = plan(manifest, root.path(), index, nullptr, nullptr, stop.get_token());
  fileOps().openForRead = saved;
  ASSERT_FALSE(planned);
  EXPECT_TRUE(is(planned.error(), kCanceled));
  // Other workers may open a few more files before they notice the stop, so the test asks for
  // fewer than 40 and not for exactly 3.
  EXPECT_LT(opened, 40);
}

// A stop that comes while one file is being read ends its reading: the file here would take
// hours to hash, so a reading that went on would end the test by its time-out.
TEST(Plan, AStopRequestEndsTheReadingOfALargeFile) {
  TempDir root;
  { std::ofstream(root.file("huge.pak")).close(); }
  // Sparse: it takes no room, but every byte of it is read and hashed.
  std::filesystem::resize_file(root.file("huge.pak"), std::uintmax_t{1} << 40);
  std::stop_source stop;
  const auto saved = fileOps().openForRead;
  fileOps().openForRead = [&](const std::string& path) {
    auto opened = saved(path);
    // Requested after the open has returned, so a check made before opening a file cannot catch
    // it; the reading itself has to look at the token.
    stop.request_stop();
    return opened;
  };
  Index index;
  // The manifest gives a size of 1 byte against 2^40 on disk, and the difference does not spare
  // the file from being opened.
  auto planned = plan(Manifest{"1", {fileOf("huge.pak", "x")}}, root.path(), index, nullptr,
                      nullptr, stop.get_token());
  fileOps().openForRead = saved;
  ASSERT_FALSE(planned);
  EXPECT_TRUE(is(planned.error(), kCanceled)) << planned.error().message();
  // A digest of part of the file must not be recorded: a later run would take it for the digest of
  // the whole.
  EXPECT_TRUE(index.entries().empty());
}

}  // namespace
}  // namespace qor::patcher
