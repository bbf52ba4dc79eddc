// The launcher replacing its own executable, on every system: the running file is held open
// while the new one takes its name (Linux: a second name and one rename; Windows: two renames,
// since a running program's file can be moved but not replaced).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/update.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::fsPath;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// A launcher in an accented folder, running (its file held open), with a new version beside it
// and the ".old" of an earlier update.
struct Launcher {
  TempDir dir;
  std::string folder = dir.file("João/Jogos");
  std::string exe;
  qor::File running;

  Launcher() {
    if (!makeDirs(folder)) throw std::runtime_error("cannot make " + folder);
    exe = folder;
    exe += "/QorLauncher.exe";
    writeBytes(exe, "old");
    writeBytes(exe + ".new", "new");
    writeBytes(exe + ".old", "older");
    running = std::move(qor::File::open(exe, OpenMode::kRead).value());
  }
  bool exists(const std::string& path) const { return std::filesystem::exists(fsPath(path)); }
};

TEST(SwapExecutable, TheRunningLauncherMovesAsideForTheNewOne) {
  Launcher launcher;
  Status swapped = SwapExecutable(launcher.exe, launcher.exe + ".new");
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(readBytes(launcher.exe), "new");
  EXPECT_EQ(readBytes(launcher.exe + ".old"), "old") << "the earlier update's .old is replaced";
  EXPECT_FALSE(launcher.exists(launcher.exe + ".new"));
  // The running program still reads its own file, under whatever name it now has.
  char first = 0;
  EXPECT_EQ(launcher.running.readAt(&first, 1, 0).value(), 1u);
  EXPECT_EQ(first, 'o');
}

TEST(SwapExecutable, AFailedSecondRenamePutsTheLauncherBack) {
  Launcher launcher;
  const auto saved = fileOps().renameExecutable;
  fileOps().renameExecutable = [&](const std::string& from, const std::string& to) -> Status {
    if (from == launcher.exe + ".new") return fail(Error::fromErrno("rename " + from, EACCES));
    return saved(from, to);
  };
  Status swapped = SwapExecutable(launcher.exe, launcher.exe + ".new");
  fileOps().renameExecutable = saved;
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(is(swapped.error(), ErrFileInUse)) << swapped.error().message();
  EXPECT_EQ(readBytes(launcher.exe), "old");
  EXPECT_EQ(readBytes(launcher.exe + ".new"), "new");
  EXPECT_FALSE(launcher.exists(launcher.exe + ".old"));
}

}  // namespace
}  // namespace qor::patcher
