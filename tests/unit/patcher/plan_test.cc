#include "patcher/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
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
