#include "patcher/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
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

File fileOf(const std::string& path, const std::string& content, bool keep = false) {
  return File{path, static_cast<std::int64_t>(content.size()), digestOf(content), keep};
}

// Counts the files planning opens for reading.
class CountingOpens {
 public:
  CountingOpens() : saved_(fileOps().openForRead) {
    fileOps().openForRead = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.insert(path);
      return saved_(path);
    };
  }
  ~CountingOpens() { fileOps().openForRead = saved_; }
  bool opened(const std::string& path) {
    std::lock_guard lock(mu_);
    return opened_.count(path) > 0;
  }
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

  Index index;
  auto stat = [&](const std::string& name) { return *statFile(root.file(name)); };
  // The index vouches for indexed.pak with a digest the manifest no longer has.
  index.set("indexed.pak", {stat("indexed.pak").size, stat("indexed.pak").modUnixNano, "old"});
  // touched.pak: right content, but the recorded time is not the file's.
  index.set("touched.pak", {7, stat("touched.pak").modUnixNano - 1, digestOf("touched")});
  // kept.ini: the index says its digest differs; keep files are never judged.
  index.set("kept.ini", {13, stat("kept.ini").modUnixNano, "other"});

  File upper = fileOf("upper.pak", "upper");
  std::transform(upper.SHA256.begin(), upper.SHA256.end(), upper.SHA256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Manifest manifest{
      "1",
      {fileOf("good.pak", "good"), fileOf("stale.pak", "new content"),
       fileOf("kept.ini", "published", true), fileOf("missing-keep.ini", "x", true),
       fileOf("indexed.pak", "published"), fileOf("touched.pak", "touched"),
       fileOf("missing.pak", "abc"), upper, fileOf("../escape", "x")}};

  CountingOpens opens;
  std::vector<std::string> warnings;
  std::vector<std::int64_t> counts;
  auto planned = plan(
      manifest, root.path(), index,
      [&](std::int64_t checked, std::int64_t total) {
        EXPECT_EQ(total, 9);
        counts.push_back(checked);
      },
      [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(planned) << planned.error().message();

  EXPECT_EQ(pathsOf(*planned),
            (std::vector<std::string>{"stale.pak", "missing-keep.ini", "indexed.pak", "missing.pak",
                                      "upper.pak"}));
  EXPECT_EQ(planned->totalBytes, 11 + 1 + 9 + 3 + 5);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"patcher: skipped: patcher: unsafe path \"../escape\""}));

  EXPECT_FALSE(opens.opened(root.file("kept.ini")));
  EXPECT_FALSE(opens.opened(root.file("indexed.pak")));
  EXPECT_TRUE(opens.opened(root.file("touched.pak")));
  EXPECT_EQ(opens.count(), 4u) << "good, stale, touched and upper are hashed";

  EXPECT_EQ(*index.find("touched.pak"),
            (IndexEntry{7, stat("touched.pak").modUnixNano, digestOf("touched")}));
  EXPECT_EQ(index.find("stale.pak")->SHA256, digestOf("old content"))
      << "the computed digest is recorded even when it differs";
  EXPECT_EQ(index.find("kept.ini")->SHA256, "other");

  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end())
      << "strictly increasing";
  EXPECT_EQ(counts.back(), 9);
}

// A manifest long enough for the first pass to spread it over several workers: missing files,
// with the files of `special` at their positions.
Manifest longManifest(const std::map<std::size_t, File>& special) {
  Manifest manifest{"1", {}};
  for (std::size_t i = 0; i < 1100; ++i) {
    const auto found = special.find(i);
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
  index.set("data/indexed.pak", {indexed.size, indexed.modUnixNano, "old"});
  index.set("data/kept.ini", {13, 0, "other"});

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
    if (path.starts_with("gone/") || i == 520 || i == 600 || i == 1050) expected.push_back(path);
  }
  EXPECT_EQ(pathsOf(*planned), expected) << "missing, indexed with another digest, stale";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{R"(patcher: skipped: patcher: unsafe path "../escape")",
                                      R"(patcher: skipped: patcher: unsafe path "a//b")"}));
  EXPECT_EQ(opens.count(), 2u);
  EXPECT_TRUE(opens.opened(root.file("data/good.pak")));
  EXPECT_TRUE(opens.opened(root.file("data/stale.pak")));
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1098, 1099, 1100}))
      << "the first pass once, then each file read";
}

TEST(Plan, TheFirstFailureInManifestOrderEndsALongFirstPass) {
  TempDir root;
  std::filesystem::create_directory_symlink("loop", root.file("loop"));
  std::filesystem::create_directory(root.file("data"));
  writeBytes(root.file("data/unread.pak"), "not indexed");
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
  EXPECT_EQ(reports, 0);

  std::stop_source stop;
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
  fileOps().openForRead = [&](const std::string& path) -> Result<UniqueFd> {
    if (path == root.file("f20")) return fail(Error::fromErrno("open " + path, EIO));
    return saved(path);
  };
  Index index;
  auto planned = plan(manifest, root.path(), index, nullptr);
  fileOps().openForRead = saved;
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "open " + root.file("f20") + ": Input/output error");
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
  std::atomic<int> opened = 0;
  fileOps().openForRead = [&](const std::string& path) {
    if (++opened == 3) stop.request_stop();
    return saved(path);
  };
  Index index;
  auto planned = plan(manifest, root.path(), index, nullptr, nullptr, stop.get_token());
  fileOps().openForRead = saved;
  ASSERT_FALSE(planned);
  EXPECT_TRUE(is(planned.error(), kCanceled));
  EXPECT_LT(opened, 40);
}

}  // namespace
}  // namespace qor::patcher
