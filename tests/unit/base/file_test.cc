/*
 * Checks whole-file reading and atomic saving by what is left on disk: the bytes, the mode and the
 * names in the folder. Reads have to tell a missing file from one that is too large. Saves are
 * made to fail and to race each other, and afterwards the target must hold one complete content
 * with no temporary file beside it. On POSIX one failure is forced by a size limit on the whole
 * process, which is lifted again before the results are checked.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qor {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

TEST(ReadFile, ReadsWholeFileAndClassifiesMissing) {
  TempDir dir;
  // The length keeps the zero byte in the string, so a reader that stopped at it would be caught.
  writeBytes(dir.file("a"), std::string("x\0y", 3));
  EXPECT_EQ(readFile(dir.file("a")).value(), std::string("x\0y", 3));

  auto missing = readFile(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));
#ifdef _WIN32
  // The system's own text follows, in the system's language.
  EXPECT_EQ(missing.error().message().rfind("open " + dir.file("nope") + ": ", 0), 0u)
      << missing.error().message();
#else
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope") + ": No such file or directory");
#endif

  auto missingFolder = readFile(dir.file("nope/inner"));
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(is(missingFolder.error(), kNotExist));
}

TEST(ReadFile, RefusesFilesPastTheLimit) {
  TempDir dir;
  writeBytes(dir.file("big"), std::string(11, 'x'));
  // The limit is inclusive: 11 bytes pass a limit of 11 and are refused at 10.
  EXPECT_TRUE(readFile(dir.file("big"), 11));
  auto tooBig = readFile(dir.file("big"), 10);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), dir.file("big") + ": file is larger than 10 bytes");
}

TEST(WriteFileAtomic, ReplacesContentWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  // Longer than "new", so writing over it without cutting it would leave a visible tail.
  writeBytes(path, "old content that is longer");
#ifdef _WIN32
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readBytes(path), "new");
#else
  ::umask(077);
  // Under a umask of 077 an ordinary create would end at 0600, so the 0644 expected below shows
  // that the mode does not follow the umask.
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  ::umask(022);
  EXPECT_EQ(readBytes(path), "new");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
#endif
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The names in `folder`, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

#ifndef _WIN32
// Makes every write past `bytes` of a file fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignoring it lets the write return EFBIG instead.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit goes down. The hard limit stays, because a process without privileges
    // could not raise it again in the destructor.
    const rlimit lowered{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit before the signal handler, so the default action is never back in force
  // while the limit is still low.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would put the saved limit and handler back a second time, perhaps while the other
  // object still relies on them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
};
#endif

TEST(WriteFileAtomic, FailureKeepsOldContentAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;  // makes the write fail
    bool targetIsFolder;
  };
#ifndef _WIN32
  // Lives outside the table so that the `arrange` step can set the limit and the loop can lift it.
  std::unique_ptr<FileSizeLimit> limit;
#endif
  const Case cases[] = {
#ifndef _WIN32
      // A file size limit is POSIX's; Windows has none to set on a process.
      {"write fails", [&](const std::string&) { limit = std::make_unique<FileSizeLimit>(2); },
       false},
#endif
      {"rename fails over a folder",
       [](const std::string& path) {
         // A file cannot be renamed over a folder, so this save fails at its last step, after the
         // new content has been written.
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
         testing::writeBytes(path + "/inside", "kept");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("target");
    writeBytes(path, "old");
    // Has to come after the first write: "old" is three bytes and would not fit under the limit of
    // two.
    c.arrange(path);
    // Taken after `arrange`, which may itself change the folder, so any difference later comes
    // from the save.
    const auto before = entriesOf(dir.path());
    auto result = writeFileAtomic(path, "new content");
#ifndef _WIN32
    // The limit holds for the whole process, so it goes before anything else writes. In the folder
    // case the pointer is empty and this does nothing.
    limit.reset();
#endif
    ASSERT_FALSE(result);
    EXPECT_EQ(entriesOf(dir.path()), before);
    if (c.targetIsFolder) {
      EXPECT_EQ(readBytes(path + "/inside"), "kept");
    } else {
      EXPECT_EQ(readBytes(path), "old");
    }
  }

  TempDir dir;
  auto missingFolder = writeFileAtomic(dir.file("no/such/file"), "x");
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(is(missingFolder.error(), kNotExist));
}

TEST(WriteFileAtomic, AFolderOrFileNamedLikeAnOldTemporaryIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("target");
  // A folder takes the obvious temporary name, so a save that insisted on "target.tmp" would fail,
  // and one that cleaned it up would lose someone's folder.
  std::filesystem::create_directory(path + ".tmp");
  writeBytes(path, "old");
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readBytes(path), "new");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"target", "target.tmp"}));
}

// Saves racing on one file: every one succeeds, the file ends holding exactly one of the
// contents, whole, and no temporary file is left beside it.
TEST(WriteFileAtomic, ConcurrentSavesOfOneFileLastOneWinsWhole) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  constexpr int kThreads = 8;
  constexpr int kSavesEach = 50;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) {
    // Different lengths, so that a mix of two contents cannot pass for one of them.
    contents.push_back(
        std::string(1000 + static_cast<std::size_t>(t) * 777, static_cast<char>('a' + t)));
  }
  std::atomic<int> failures{0};
  // Each thread writes only to its own slot, and the slots are read after the threads are joined,
  // so no lock is needed.
  std::vector<std::string> errors(kThreads);
  {
    // The threads join when this vector goes out of scope, so the checks below run after the last
    // save.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSavesEach; ++i) {
          if (auto saved = writeFileAtomic(path, contents[static_cast<std::size_t>(t)]); !saved) {
            ++failures;
            errors[static_cast<std::size_t>(t)] = saved.error().message();
          }
        }
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(failures.load(), 0);
  const std::string final = readBytes(path);
  // Which thread saves last is open, so any of the eight contents will do, as long as it is whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final), contents.end())
      << "the file holds " << final.size() << " bytes that are none of the saved contents";
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"settings.ini"});
}

}  // namespace
}  // namespace qor
