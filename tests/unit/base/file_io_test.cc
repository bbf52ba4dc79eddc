// The file seam as the engine uses it, on every system: the same cases run on Linux and, in the
// Windows build, under Wine.
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/mapped_file.h"
#include "base/path.h"
#include "support/temp_dir.h"

namespace qor {
namespace {

using testing::fsPath;
using testing::readBytes;
using testing::TempDir;
using testing::utf8Path;
using testing::writeBytes;

TEST(File, OpenClassifiesWhatIsInTheWay) {
  TempDir dir;
  writeBytes(dir.file("there"), "x");
  // "missing-folder/inner" is tried in two modes because kReadWrite makes a missing file, as "new"
  // shows, but not a missing folder, so both modes give ENOENT.
  const struct {
    const char* name;
    OpenMode mode;
    std::optional<int> errnum;  // none: the open succeeds
  } cases[] = {
      {"missing", OpenMode::kRead, ENOENT},
      {"missing-folder/inner", OpenMode::kRead, ENOENT},
      {"missing-folder/inner", OpenMode::kReadWrite, ENOENT},
      {"there", OpenMode::kCreateNew, EEXIST},
      {"there", OpenMode::kRead, std::nullopt},
      {"there", OpenMode::kReadWrite, std::nullopt},
      {"new", OpenMode::kReadWrite, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = File::open(dir.file(c.name), c.mode);
    if (!c.errnum) {
      EXPECT_TRUE(file) << file.error().message();
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(sysErrno(file.error()), c.errnum);
    // Both sides are booleans: ENOENT has to carry the kind kNotExist, and EEXIST must not.
    EXPECT_EQ(is(file.error(), kNotExist), c.errnum == ENOENT);
    // Only the start of the message is compared, as the rest is the system's own text.
    EXPECT_TRUE(file.error().message().starts_with("open " + dir.file(c.name) + ": "))
        << file.error().message();
  }
}

TEST(File, ReadsAtOffsetsWritesTruncatesAndFlushes) {
  TempDir dir;
  auto file = File::open(dir.file("partial"), OpenMode::kReadWrite);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("0123456789"));
  ASSERT_TRUE(file->flush());
  EXPECT_EQ(file->size().value(), 10);

  const struct {
    std::int64_t offset;
    std::size_t size;
    std::string expected;
  } reads[] = {{0, 4, "0123"}, {6, 10, "6789"}, {10, 4, ""}, {25, 4, ""}};
  // Reaching the end is a short read, not an error: ten bytes asked at offset 6 of 10 give four,
  // and offsets 10 and 25, at and past the end, give zero.
  for (const auto& r : reads) {
    std::string buffer(r.size, '\0');
    auto got = file->readAt(buffer.data(), buffer.size(), r.offset);
    ASSERT_TRUE(got) << got.error().message();
    // Only the first `*got` bytes were filled in; the rest of the buffer still holds its zeros.
    EXPECT_EQ(buffer.substr(0, *got), r.expected) << r.offset;
  }

  ASSERT_TRUE(file->truncate(4));
  EXPECT_EQ(file->size().value(), 4);
  // Growing from 4 to 6 has to add zero bytes. The digits 4 and 5 that stood there before the cut
  // must not come back.
  ASSERT_TRUE(file->truncate(6));
  // Filled with 'x' so that the zeros found below must have come from the file. It is two bytes
  // larger than the file, so the read also stops at the new end.
  std::string grown(8, 'x');
  EXPECT_EQ(file->readAt(grown.data(), grown.size(), 0).value(), 6u);
  // The length is given because a string built from the literal alone would end at the first zero
  // byte.
  EXPECT_EQ(grown.substr(0, 6), std::string("0123\0\0", 6));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(readBytes(dir.file("partial")), std::string("0123\0\0", 6));
}

// The lock belongs to one open, not to the process: two opens of the same file in one process shut
// each other out.
TEST(File, OneOpenHoldsTheLockUntilItCloses) {
  TempDir dir;
  auto first = File::open(dir.file("patch.lock"), OpenMode::kReadWrite);
  auto second = File::open(dir.file("patch.lock"), OpenMode::kReadWrite);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->tryLock().value());
  // A lock held by another open is an ordinary answer of false. An error is kept for other
  // failures, so `value()` is called on the result even here.
  EXPECT_FALSE(second->tryLock().value());
  // Closing is what gives the lock up; there is no separate unlock step.
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(second->tryLock().value());
}

// Covers both steps of swapping a finished file in: the target may already exist and is replaced,
// and the source name is gone afterwards.
TEST(File, ReplaceTakesTheOldNameAndRemoveClassifiesMissing) {
  TempDir dir;
  writeBytes(dir.file("game.bin"), "old");
  writeBytes(dir.file("game.bin.part"), "new");
  auto replaced = replaceFile(dir.file("game.bin.part"), dir.file("game.bin"));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(readBytes(dir.file("game.bin")), "new");
  EXPECT_FALSE(std::filesystem::exists(fsPath(dir.file("game.bin.part"))));

  auto missing = replaceFile(dir.file("gone"), dir.file("game.bin"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  // This removal succeeds only if game.bin is still there, so it also shows that the failed
  // replace above left its target in place.
  EXPECT_TRUE(removeFile(dir.file("game.bin")));
  // The name is gone by now. Unlike `removeTree`, `removeFile` reports a missing name as an error.
  auto removed = removeFile(dir.file("game.bin"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(is(removed.error(), kNotExist));
}

// Names outside ASCII reach the file system as they are: on Windows through UTF-16, never through
// the ANSI code page, which would store "ação" as "aÃ§Ã£o".
TEST(File, AccentedNamesAreStoredAsWritten) {
  TempDir dir;
  const std::string folder = dir.file("ação");
  const std::string path = folder + "/ç.bin";
  ASSERT_TRUE(makeDirs(folder));
  // The accented path goes through the atomic write, the plain read and the mapping, so each of
  // these routes has to convert the name in the same way.
  ASSERT_TRUE(writeFileAtomic(path, "conteúdo"));
  EXPECT_EQ(readFile(path).value(), "conteúdo");
  auto mapped = MappedFile::open(path, 1024);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->text(), "conteúdo");

  std::vector<std::string> names;
  // Walks what the file system really holds. Had one route stored the name differently, an extra
  // or misspelt entry would appear here even though reading back through that same route worked.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fsPath(dir.path()))) {
    names.push_back(utf8Path(entry.path().lexically_relative(fsPath(dir.path()))));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ação", "ação/ç.bin"}));

  const std::string relative = "ação/ç.bin";
  // An absolute path comes back unchanged, while a relative one gains a front part that depends on
  // the working folder, so only its end can be checked.
  EXPECT_EQ(absolutePath(path), path);
  EXPECT_TRUE(absolutePath(relative).ends_with("/" + relative));
}

// What the engine asks of a file before it trusts it: its kind, size, time, names and identity,
// alike from an open file and from its path.
TEST(File, InfoAndStatAgreeOnKindSizeTimeAndIdentity) {
  TempDir dir;
  const std::string path = dir.file("ficheiro ç.pak");
  writeBytes(path, "twelve bytes");
  auto file = File::open(path, OpenMode::kRead);
  ASSERT_TRUE(file) << file.error().message();
  // `info` asks the open file and `statPath` asks by name; the rest of the test holds the two
  // answers against each other.
  auto opened = file->info();
  auto named = statPath(path);
  ASSERT_TRUE(opened && named);
  EXPECT_EQ(opened->type, FileType::kRegular);
  EXPECT_EQ(opened->size, 12);
  EXPECT_EQ(opened->links, 1u);
  // Later than 2020-01-01: the time is counted from 1970, in nanoseconds.
  EXPECT_GT(opened->modUnixNano, std::int64_t{1'577'836'800} * 1'000'000'000);
  EXPECT_EQ(named->type, opened->type);
  EXPECT_EQ(named->size, opened->size);
  EXPECT_EQ(named->modUnixNano, opened->modUnixNano);
  // Volume and id together tell which file this is, so a caller can find out whether a name still
  // leads to the file it has open.
  EXPECT_EQ(named->volume, opened->volume);
  EXPECT_EQ(named->id, opened->id);

  auto folder = statPath(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, FileType::kFolder);

  // A second name is the same file, and counts as one of its names.
  ASSERT_TRUE(linkFile(path, dir.file("second")));
  auto second = statPath(dir.file("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, opened->id);
  EXPECT_EQ(second->links, 2u);
  // The file was opened before the second name was made, so a count of 2 shows that `info` asks
  // the system anew on each call.
  EXPECT_EQ(file->info()->links, 2u);
  // `linkFile` does not replace a name that is taken, unlike `replaceFile`.
  auto taken = linkFile(path, dir.file("second"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(sysErrno(taken.error()), EEXIST);

  auto missing = statPath(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(missing.error().message().rfind("stat " + dir.file("missing") + ": ", 0), 0u)
      << missing.error().message();
}

TEST(File, OwnOpensMakeReadAndRefuseAsAsked) {
  TempDir dir;
  const std::string path = dir.file("own.qorpart");
  // kOwnReadWrite makes the file when it is missing; kOwnCreateNew, further down, insists on
  // making it.
  auto made = File::open(path, OpenMode::kOwnReadWrite);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(made->write("abc"));
  // The position moves where the next write goes; reads at an offset do not move it.
  ASSERT_TRUE(made->seek(1));
  char first = 0;
  EXPECT_EQ(made->readAt(&first, 1, 0).value(), 1u);
  // Overwrites the one byte at position 1 and leaves what follows: "abc" becomes "aXc".
  ASSERT_TRUE(made->write("X"));
  ASSERT_TRUE(made->close());
  EXPECT_EQ(readBytes(path), "aXc");

  // The file exists from the first part of the test, so a mode that must create it has to fail.
  auto again = File::open(path, OpenMode::kOwnCreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(sysErrno(again.error()), EEXIST);
  auto read = File::open(path, OpenMode::kOwnRead);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->info()->type, FileType::kRegular);
  auto missing = File::open(dir.file("missing"), OpenMode::kOwnRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  // What is judged before it is read opens whatever it is, a folder included.
  auto folder = File::open(dir.path(), OpenMode::kReadNoWait);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->info()->type, FileType::kFolder);
  // Data can be flushed through a fresh open, not only through the one that wrote it. This mode
  // creates nothing, so the missing name below fails.
  auto flushed = File::open(path, OpenMode::kFlush);
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->flush());
  EXPECT_TRUE(flushed->flushFileSystem());
  EXPECT_FALSE(File::open(dir.file("missing"), OpenMode::kFlush));
}

// A link where a file of ours should be is never written through: the open refuses it (POSIX) or
// opens the link itself, which its information tells (Windows).
TEST(File, OwnOpensNeverGoThroughALink) {
  TempDir dir;
  writeBytes(dir.file("elsewhere"), "not ours");
  // With an error code the call does not throw, so a system or account that may not make links
  // skips the test.
  std::error_code ec;
  std::filesystem::create_symlink(fsPath(dir.file("elsewhere")), fsPath(dir.file("link")), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto opened = File::open(dir.file("link"), OpenMode::kOwnReadWrite);
  if (opened) {
    EXPECT_EQ(opened->info()->type, FileType::kLink);
  } else {
    EXPECT_EQ(sysErrno(opened.error()), ELOOP);
  }
  // Without following, the answer describes the link itself; by default it describes the file the
  // link leads to.
  EXPECT_EQ(statPath(dir.file("link"), /*followLinks=*/false)->type, FileType::kLink);
  EXPECT_EQ(statPath(dir.file("link"))->type, FileType::kRegular);
  // Opening alone must not have touched the file behind the link, for instance by emptying it.
  EXPECT_EQ(readBytes(dir.file("elsewhere")), "not ours");
}

// The record of a partial file's digest stays with the file through a rename, and adds no name
// to its folder.
TEST(File, RecordsStayWithTheFile) {
  TempDir dir;
  const std::string path = dir.file("jogo ç.qorpart");
  // 64 characters, so the limits below lie on both sides of it: 65 lets the record through and 63
  // does not.
  const std::string digest(64, 'a');
  {
    // The inner block closes the file before it is renamed.
    auto file = File::open(path, OpenMode::kOwnReadWrite);
    ASSERT_TRUE(file);
    // A record that was never written reads as empty, just like one over the limit or under
    // another name, so callers see one answer for "nothing usable".
    EXPECT_EQ(file->readRecord("qor.sha256", 65), "");
    if (!file->writeRecord("qor.sha256", digest)) {
      GTEST_SKIP() << "this file system keeps no records";
    }
    EXPECT_EQ(file->readRecord("qor.sha256", 65), digest);
    EXPECT_EQ(file->readRecord("qor.sha256", 63), "") << "longer than the limit: none";
    EXPECT_EQ(file->readRecord("qor.other", 65), "");
  }
  ASSERT_TRUE(replaceFile(path, dir.file("moved")));
  auto moved = File::open(dir.file("moved"), OpenMode::kRead);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->readRecord("qor.sha256", 65), digest);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir.path()))) {
    names.push_back(utf8Path(entry.path().filename()));
  }
  // A record kept in a file of its own would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"moved"});
}

TEST(File, RemoveTreeTakesEverythingAndMissingIsNoError) {
  TempDir dir;
  const std::string top = dir.file("pasta ç");
  // Makes the levels in between as well, so the tree to remove is several folders deep.
  ASSERT_TRUE(makeDirs(top + "/sub/ã"));
  writeBytes(top + "/sub/ã/f.bin", "x");
  writeBytes(top + "/g.bin", "y");
  writeBytes(dir.file("kept"), "z");
  std::error_code ec;
  // The result is not checked: where links cannot be made, the test goes on with a tree that has
  // none.
  std::filesystem::create_symlink(fsPath(dir.file("kept")), fsPath(top + "/link"), ec);
  ASSERT_TRUE(removeTree(top));
  EXPECT_FALSE(std::filesystem::exists(fsPath(top)));
  EXPECT_EQ(readBytes(dir.file("kept")), "z") << "what a link leads to stays";
  // The tree is already gone, so calling it again is harmless, which suits a clean-up that may be
  // repeated.
  EXPECT_TRUE(removeTree(top));
}

TEST(File, ListFolderNamesEveryEntryAsWrittenAndClassifiesMissing) {
  TempDir dir;
  writeBytes(dir.file("ação.pak"), "x");
  writeBytes(dir.file("plain"), "y");
  ASSERT_TRUE(makeDirs(dir.file("pasta ç")));
  auto names = listFolder(dir.path());
  ASSERT_TRUE(names) << names.error().message();
  // The test does not count on the order in which entries are listed, so it sorts them before
  // comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"ação.pak", "pasta ç", "plain"}));
  auto empty = listFolder(dir.file("pasta ç"));
  ASSERT_TRUE(empty);
  // An empty folder gives an empty list, not an error, and without "." or "..".
  EXPECT_TRUE(empty->empty());
  auto missing = listFolder(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
  EXPECT_EQ(missing.error().message().rfind("open folder " + dir.file("missing") + ": ", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace qor
