#include "base/mapped_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace qor {
namespace {

using testing::TempDir;
using testing::writeBytes;

// The bytes of the mapping that starts at `start` that the process holds, from /proc/self/smaps.
std::size_t residentBytes(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from == address;
      continue;
    }
    if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4)) * 1024;
  }
  return 0;
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Touches every page of the view, as a reader does.
std::size_t sum(std::string_view text) {
  std::size_t total = 0;
  for (const char c : text) total += static_cast<unsigned char>(c);
  return total;
}

TEST(MappedFile, GivesBackWhatWasReadAndStillReadsItAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "the pages a mapping holds are counted from /proc/self/smaps: Linux only";
#endif
  TempDir dir;
  const std::string content = pattern(16u << 20);
  writeBytes(dir.file("big"), content);
  auto file = MappedFile::open(dir.file("big"), 64u << 20);
  ASSERT_TRUE(file) << file.error().message();
  const std::size_t expected = sum(content);
  EXPECT_EQ(sum(file->text()), expected);
  EXPECT_GE(residentBytes(file->text().data()), content.size() / 2);

  ReleaseBehind behind(&*file);
  for (std::size_t read = 0; read <= content.size(); read += 1u << 20) {
    behind.readUpTo(content.size() - read);
  }
  EXPECT_LE(residentBytes(file->text().data()), 4u << 20) << "the pages read were not given back";
  // Given back is not gone: the bytes come again from the file.
  EXPECT_EQ(sum(file->text()), expected);
  EXPECT_EQ(file->text(), content);
}

TEST(MappedFile, OpensLikeReadFile) {
  TempDir dir;
  writeBytes(dir.file("empty"), "");
  writeBytes(dir.file("small"), "{}");
  std::filesystem::create_directory(testing::fsPath(dir.file("folder")));

  auto empty = MappedFile::open(dir.file("empty"), 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), "");
  empty->release(100);  // nothing mapped, nothing to give back

  auto small = MappedFile::open(dir.file("small"), 10);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->text(), "{}");
  MappedFile moved = std::move(*small);
  EXPECT_EQ(moved.text(), "{}");

  auto missing = MappedFile::open(dir.file("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));

  auto large = MappedFile::open(dir.file("small"), 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), dir.file("small") + ": file is larger than 1 bytes");

  EXPECT_FALSE(MappedFile::open(dir.file("folder"), 10));
}

}  // namespace
}  // namespace qor
