/*
 * Checks how a Committer puts finished downloads in place: it gathers files into groups, flushes
 * the partial files of a group, then renames each over its destination and reports the result
 * through callbacks. Folder lays out old copies and partial files, Outcome collects the callbacks,
 * and RecordedOps replaces entries of the shared fileOps() table to log or fail the steps. Commits
 * can run while the test thread does something else, so the helpers lock, and they are declared
 * before the committer so that they outlive it. The tests read the Outcome vectors directly only
 * once the committer is gone.
 */
#include "patcher/committer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "patcher/download.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Records the flushes and renames the committer asks for, in order, and can fail the flushes.
class RecordedOps {
 public:
  // saved_ copies the table before the body replaces its entries, so it still holds the real
  // operations. The replaced flushes touch no disk: they note the call, then succeed or fail with
  // EIO, so a failed flush shows up in the steps as well.
  explicit RecordedOps(bool failFlushes = false) : saved_(fileOps()) {
    auto flushed = [this, failFlushes](const std::string& path) -> Status {
      note("flush " + std::filesystem::path(path).filename().string());
      if (failFlushes) return fail(Error::fromErrno("sync " + path, EIO));
      return {};
    };
    fileOps().flush = [flushed](qor::File&, const std::string& path) { return flushed(path); };
    fileOps().flushFileSystem = [this, failFlushes](qor::File&, const std::string& path) -> Status {
      note("flush file system");
      if (failFlushes) return fail(Error::fromErrno("sync file system of " + path, EIO));
      return {};
    };
    // Noted first, then passed on to the real rename, so the tests can check both the order of the
    // steps and the files on disk.
    fileOps().renameFile = [this](const std::string& from, const std::string& to) {
      note("rename " + std::filesystem::path(from).filename().string());
      return saved_.renameFile(from, to);
    };
  }
  // The table is shared by the whole process, so a committer using it must be finished by now;
  // otherwise its later steps would run unrecorded on the real operations.
  ~RecordedOps() { fileOps() = saved_; }
  // The functions in the table hold this object's address, and a copy would restore the table a
  // second time when destroyed.
  RecordedOps(const RecordedOps&) = delete;
  RecordedOps& operator=(const RecordedOps&) = delete;

  std::vector<std::string> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  // Flushes of one group may be issued at once, so several threads can arrive here together.
  void note(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }

  const FileOps saved_;
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// Files handed to a committer: each has an old copy in place and a verified partial file.
struct Folder {
  TempDir dir;
  std::vector<File> files;

  // Both contents are three bytes long, matching Size, so only the text tells whether a file was
  // replaced. Size is also what a byte limit counts: two files make 6 bytes.
  explicit Folder(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      files.push_back(File{.Path = name, .Size = 3});
      writeBytes(dest(i), "old");
      writeBytes(dest(i) + std::string(kPartialSuffix), "new");
    }
  }
  std::string dest(int i) const { return dir.file("f" + std::to_string(i)); }
};

// What the committer reported through its callbacks.
struct Outcome {
  // Guards both vectors, since the callbacks may run while the test thread is polling
  // placedCount().
  std::mutex mu;
  std::vector<std::string> placed;
  std::vector<Error> failures;

  // The callback keeps a pointer to this Outcome, which must therefore stay alive and in place
  // until the committer is destroyed.
  Committer::OnPlaced onPlaced() {
    return [this](const File& file, const std::string&) {
      std::lock_guard lock(mu);
      placed.push_back(file.Path);
    };
  }
  Committer::OnFailed onFailed() {
    return [this](const Error& err) {
      std::lock_guard lock(mu);
      failures.push_back(err);
    };
  }
  std::size_t placedCount() {
    std::lock_guard lock(mu);
    return placed.size();
  }
};

TEST(Committer, FlushesEachGroupBeforeItsRenames) {
  struct Case {
    GroupFlush flush;
    std::vector<std::string> steps;
  };
  // With two files to a group, f0 and f1 are flushed before either is renamed; f2 is left over and
  // forms a second group with its own flush.
  const std::vector<std::string> eachFile = {"flush f0.qorpart",  "flush f1.qorpart",
                                             "rename f0.qorpart", "rename f1.qorpart",
                                             "flush f2.qorpart",  "rename f2.qorpart"};
  const std::vector<std::string> fileSystem = {"flush file system", "rename f0.qorpart",
                                               "rename f1.qorpart", "flush file system",
                                               "rename f2.qorpart"};
  // Without a flush of a whole file system (Windows) each file is flushed either way.
  const Case cases[] = {
      {GroupFlush::FileSystem, kFlushesWholeFileSystem ? fileSystem : eachFile},
      {GroupFlush::EachFile, eachFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush == GroupFlush::FileSystem ? "one flush of the file system"
                                                   : "each file flushed");
    Folder folder(3);
    RecordedOps ops;
    Outcome outcome;
    {
      Committer committer(outcome.onPlaced(), outcome.onFailed(),
                          CommitLimits{.files = 2, .bytes = 1 << 20, .wait = 60s}, c.flush);
      // Only the count of 2 can close a group here: 9 bytes stay far below 1 MiB and 60 s do not
      // pass. The third file therefore waits until finish() commits it.
      for (int i = 0; i < 3; ++i) committer.add(folder.files[i], folder.dest(i));
      committer.finish();
    }
    std::vector<std::string> steps = ops.steps();
    // Flushes issued at once may be recorded in any order; only their place matters.
    if (c.steps == eachFile) std::sort(steps.begin(), steps.begin() + 2);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(outcome.placed, (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_TRUE(outcome.failures.empty());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(readBytes(folder.dest(i)), "new");
      EXPECT_FALSE(std::filesystem::exists(folder.dest(i) + std::string(kPartialSuffix)));
    }
  }
}

TEST(Committer, AFailedFlushRenamesNothingThenOrLater) {
  for (GroupFlush flush : {GroupFlush::FileSystem, GroupFlush::EachFile}) {
    SCOPED_TRACE(flush == GroupFlush::FileSystem ? "file system" : "each file");
    Folder folder(3);
    RecordedOps ops(/*failFlushes=*/true);
    Outcome outcome;
    {
      Committer committer(outcome.onPlaced(), outcome.onFailed(),
                          CommitLimits{.files = 2, .bytes = 1 << 20, .wait = 60s}, flush);
      // There is no finish() here: leaving the scope has to deal with the third file, which
      // belongs to a group after the failed one.
      for (int i = 0; i < 3; ++i) committer.add(folder.files[i], folder.dest(i));
    }
    for (const std::string& step : ops.steps()) EXPECT_FALSE(step.starts_with("rename")) << step;
    EXPECT_TRUE(outcome.placed.empty());
    // One error stands for the whole run, although three files in two groups were left out of
    // place.
    ASSERT_EQ(outcome.failures.size(), 1u) << "the later group is not tried";
    EXPECT_EQ(sysErrno(outcome.failures[0]), EIO) << outcome.failures[0].message();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(readBytes(folder.dest(i)), "old");
      EXPECT_EQ(readBytes(folder.dest(i) + std::string(kPartialSuffix)), "new")
          << "kept for the next run to judge";
    }
  }
}

TEST(Committer, AFailedRenameLeavesTheGroupsOtherFilesToGoInPlace) {
  Folder folder(3);
  const FileOps saved = fileOps();
  // Makes the flush of the file system succeed without doing anything, so that the rename of f1 is
  // the failure under test.
  fileOps().flushFileSystem = [](qor::File&, const std::string&) -> Status { return {}; };
  fileOps().renameFile = [&saved](const std::string& from, const std::string& to) -> Status {
    // EBUSY is what the system gives for a file in use, and the committer is expected to report it
    // as ErrFileInUse.
    if (from.ends_with("f1.qorpart")) return fail(Error::fromErrno("rename " + from, EBUSY));
    return saved.renameFile(from, to);
  };
  Outcome outcome;
  {
    Committer committer(outcome.onPlaced(), outcome.onFailed());
    for (int i = 0; i < 3; ++i) committer.add(folder.files[i], folder.dest(i));
  }
  // Restored by hand, and only after the committer's scope has ended, because its renames go
  // through the replaced entry, which refers to the local saved.
  fileOps() = saved;
  EXPECT_EQ(outcome.placed, (std::vector<std::string>{"f0", "f2"}));
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_TRUE(is(outcome.failures[0], ErrFileInUse)) << outcome.failures[0].message();
  EXPECT_EQ(readBytes(folder.dest(1)), "old");
}

// A folder standing where a file goes is removed right before the rename, and only when the
// plan asked for it; what links inside it or at its place lead to is never touched.
// A client folder and file names outside ASCII go in place as written: on Windows through
// UTF-16, never through the ANSI code page, which would make "ação" of "aÃ§Ã£o".
TEST(Committer, PlacesAccentedNamesInAnAccentedClientFolder) {
  TempDir dir;
  const std::string root = dir.file("João/Jogos/Veyl Online");
  ASSERT_TRUE(makeDirs(root + "/mapas"));
  const std::vector<File> files = {File{.Path = "mapas/ação.pak", .Size = 3},
                                   File{.Path = "lição.txt", .Size = 3}};
  auto destOf = [&root](const File& file) {
    std::string dest = root;
    dest += '/';
    dest += file.Path;
    return dest;
  };
  // Only one of the two files has an old copy, so the test covers both replacing a file and
  // placing a new one.
  writeBytes(destOf(files[1]), "old");
  for (const File& file : files) writeBytes(destOf(file) + std::string(kPartialSuffix), "new");
  Outcome outcome;
  {
    Committer committer(outcome.onPlaced(), outcome.onFailed());
    for (const File& file : files) committer.add(file, destOf(file));
    committer.finish();
  }
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(outcome.placedCount(), 2u);
  std::vector<std::string> names;
  const auto top = testing::fsPath(root);
  // Listing the whole tree, instead of looking up the expected names, also reveals a file placed
  // under a wrongly converted name and a partial file left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    names.push_back(testing::utf8Path(entry.path().lexically_relative(top)));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lição.txt", "mapas", "mapas/ação.pak"}));
  for (const File& file : files) EXPECT_EQ(readBytes(destOf(file)), "new") << file.Path;
}

TEST(Committer, AFolderInTheWayGoesOnlyWhenAskedAndNeverThroughALink) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool clearFolder;
    bool linkAtDest;  // the destination is a link to the folder elsewhere
    bool placed;
  };
  const Case cases[] = {
      {"a folder asked to go goes, with everything in it", true, false, true},
      {"a folder not asked to go stays and fails its file", false, false, false},
      {"a link asked to go leaves its folder as it is", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    writeBytes(elsewhere.file("outside.txt"), "outside");
    const std::string dest = dir.file("maps");
    // With a link at the destination the real folder lies in the other temporary directory;
    // otherwise it stands at the destination itself.
    const std::string folder = c.linkAtDest ? elsewhere.file("maps") : dest;
    fs::create_directories(folder + "/deep");
    writeBytes(folder + "/deep/old.map", "old");
    // Where no symbolic link can be made (Wine), the cases without one at the destination still
    // run, without the one inside.
    std::error_code noLinks;
    // The error_code overload reports failure instead of throwing, so the test can go on where
    // links are not supported.
    fs::create_symlink(elsewhere.file("outside.txt"), folder + "/deep/link", noLinks);
    if (noLinks && c.linkAtDest) continue;
    if (c.linkAtDest) fs::create_directory_symlink(folder, dest);
    writeBytes(dest + std::string(kPartialSuffix), "new");
    const File file{.Path = "maps", .Size = 3};
    Outcome outcome;
    {
      Committer committer(outcome.onPlaced(), outcome.onFailed(), {}, GroupFlush::EachFile);
      committer.add(file, dest, c.clearFolder);
    }
    EXPECT_EQ(outcome.placed.size(), c.placed ? 1u : 0u);
    EXPECT_EQ(outcome.failures.size(), c.placed ? 0u : 1u);
    if (c.placed) {
      EXPECT_EQ(readBytes(dest), "new");
    } else {
      // A folder that may not be removed is reported like a file in use, and its contents must
      // still be there.
      EXPECT_TRUE(is(outcome.failures[0], ErrFileInUse)) << outcome.failures[0].message();
      EXPECT_EQ(readBytes(dest + "/deep/old.map"), "old");
    }
    // Checked in every case: a removal that followed the link inside the folder, or the one at the
    // destination, would reach this other directory.
    EXPECT_EQ(readBytes(elsewhere.file("outside.txt")), "outside");
    // The link itself had to give way to the new file, but the folder it pointed to keeps its
    // contents.
    if (c.linkAtDest) {
      EXPECT_EQ(readBytes(folder + "/deep/old.map"), "old");
    }
  }
}

// Each bound on its own commits a group while the committer is still open.
TEST(Committer, AGroupFallsDueAtItsCountItsBytesOrItsWait) {
  struct Case {
    const char* name;
    CommitLimits limits;
    int added;
  };
  // Each case puts the other two bounds out of reach, so only the named one can close the group.
  // Two files of 3 bytes reach the 6 byte limit exactly.
  const Case cases[] = {
      {"two files", {.files = 2, .bytes = 1 << 20, .wait = 60s}, 2},
      {"six bytes", {.files = 100, .bytes = 6, .wait = 60s}, 2},
      {"20 ms", {.files = 100, .bytes = 1 << 20, .wait = 20ms}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder(c.added);
    RecordedOps ops;
    Outcome outcome;
    Committer committer(outcome.onPlaced(), outcome.onFailed(), c.limits);
    std::this_thread::sleep_for(20ms);  // the committer is waiting idle when the first file comes
    for (int i = 0; i < c.added; ++i) committer.add(folder.files[i], folder.dest(i));
    // The 10 s deadline is well below the 60 s wait of the first two cases, so a file placed in
    // time there cannot owe it to the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (outcome.placedCount() < static_cast<std::size_t>(c.added) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(outcome.placedCount(), static_cast<std::size_t>(c.added)) << "before finish()";
    committer.finish();
  }
}

TEST(Committer, NothingWaitingCommitsNothing) {
  RecordedOps ops;
  Outcome outcome;
  Committer committer(outcome.onPlaced(), outcome.onFailed());
  committer.finish();
  // A second finish() must be harmless, and an empty group must cause neither a flush nor a
  // rename.
  committer.finish();
  EXPECT_TRUE(ops.steps().empty());
}

}  // namespace
}  // namespace qor::patcher
