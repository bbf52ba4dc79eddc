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
    EXPECT_EQ(is(file.error(), kNotExist), c.errnum == ENOENT);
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
  for (const auto& r : reads) {
    std::string buffer(r.size, '\0');
    auto got = file->readAt(buffer.data(), buffer.size(), r.offset);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(buffer.substr(0, *got), r.expected) << r.offset;
  }

  ASSERT_TRUE(file->truncate(4));
  EXPECT_EQ(file->size().value(), 4);
  ASSERT_TRUE(file->truncate(6));
  std::string grown(8, 'x');
  EXPECT_EQ(file->readAt(grown.data(), grown.size(), 0).value(), 6u);
  EXPECT_EQ(grown.substr(0, 6), std::string("0123\0\0", 6));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(readBytes(dir.file("partial")), std::string("0123\0\0", 6));
}

TEST(File, OneOpenHoldsTheLockUntilItCloses) {
  TempDir dir;
  auto first = File::open(dir.file("patch.lock"), OpenMode::kReadWrite);
  auto second = File::open(dir.file("patch.lock"), OpenMode::kReadWrite);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->tryLock().value());
  EXPECT_FALSE(second->tryLock().value());
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(second->tryLock().value());
}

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
  EXPECT_TRUE(removeFile(dir.file("game.bin")));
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
  ASSERT_TRUE(writeFileAtomic(path, "conteúdo"));
  EXPECT_EQ(readFile(path).value(), "conteúdo");
  auto mapped = MappedFile::open(path, 1024);
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->text(), "conteúdo");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fsPath(dir.path()))) {
    names.push_back(utf8Path(entry.path().lexically_relative(fsPath(dir.path()))));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ação", "ação/ç.bin"}));

  const std::string relative = "ação/ç.bin";
  EXPECT_EQ(absolutePath(path), path);
  EXPECT_TRUE(absolutePath(relative).ends_with("/" + relative));
}

}  // namespace
}  // namespace qor
