/*
 * Checks the log file by writing into a fresh temporary folder and comparing the exact bytes.
 * FileLogger keeps a path and a lowest level and appends one prefixed line per accepted message,
 * while writeFatal takes the path with each call and replaces the content. The tests read the file
 * while the logger still exists, so a line has to be readable as soon as write returns.
 */
#include "shell/file_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qor::shell {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

TEST(FileLoggerTest, WritesEachLevelWithItsPrefix) {
  const struct {
    Level level;
    std::string line;
  } cases[] = {
      {Level::Trace, "TRACE | m\n"},   {Level::Debug, "DEBUG | m\n"}, {Level::Info, "INFO  | m\n"},
      {Level::Warning, "WARN  | m\n"}, {Level::Error, "ERROR | m\n"}, {Level::Fatal, "FATAL | m\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each row: the logger appends, so a shared file would still hold the earlier
    // rows' lines.
    TempDir dir;
    FileLogger logger(dir.file("QorLauncher.log"), Level::Trace);
    logger.write(c.level, "m");
    EXPECT_EQ(readBytes(dir.file("QorLauncher.log")), c.line);
  }
}

TEST(FileLoggerTest, DropsLinesBelowTheThreshold) {
  TempDir dir;
  // The threshold itself passes: with Error, both Error and Fatal are written.
  FileLogger logger(dir.file("log"), Level::Error);
  logger.write(Level::Info, "information");
  logger.write(Level::Warning, "warning");
  logger.write(Level::Error, "error");
  logger.write(Level::Fatal, "fatal");
  EXPECT_EQ(readBytes(dir.file("log")), "ERROR | error\nFATAL | fatal\n");
}

TEST(FileLoggerTest, AppendsToWhatIsThere) {
  TempDir dir;
  const std::string path = dir.file("log");
  writeBytes(path, "2024-05-01T10:00:00Z start exe= webviewData=QorLauncher\n");
  FileLogger logger(path, Level::Debug);
  logger.write(Level::Info, "one");
  // Another writer between two lines (the file is reopened for every line).
  writeBytes(path, readBytes(path) + "outside\n");
  logger.write(Level::Debug, "two");
  EXPECT_EQ(readBytes(path),
            "2024-05-01T10:00:00Z start exe= webviewData=QorLauncher\n"
            "INFO  | one\noutside\nDEBUG | two\n");
}

TEST(FileLoggerTest, CreatesTheFile0644) {
  if (platform::name() == "windows") GTEST_SKIP() << "Windows files have no permission bits";
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed here to make the mode predictable (0666
  // without 022 is 0644) and put back before the assertions, which may leave the test early.
  const mode_t old = ::umask(022);
  FileLogger fresh(dir.file("fresh.log"), Level::Debug);
  fresh.write(Level::Info, "x");
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("fresh.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(FileLoggerTest, KeepsInnerLineFeedsAndStripsOneTrailingLineFeed) {
  TempDir dir;
  FileLogger logger(dir.file("log"), Level::Debug);
  logger.write(Level::Info, "first\nsecond");
  // The message's own line feed ends the line, so no blank line follows; the empty message after
  // it still writes its prefix.
  logger.write(Level::Info, "ends\n");
  logger.write(Level::Info, "");
  EXPECT_EQ(readBytes(dir.file("log")), "INFO  | first\nsecond\nINFO  | ends\nINFO  | \n");
}

TEST(FileLoggerTest, IgnoresAFileThatCannotBeOpened) {
  TempDir dir;
  FileLogger logger(dir.file("missing-folder/log"), Level::Debug);
  logger.write(Level::Error, "lost");  // must neither fail nor create anything
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-folder")));
}

TEST(FileLoggerTest, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  FileLogger logger(dir.file("log"), Level::Debug);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines, so that a torn write would show.
  const std::string body(3000, 'x');
  {
    // The inner block joins the threads as the vector is destroyed, so the file is complete before
    // it is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.write(Level::Info, std::to_string(t) + body);
      });
    }
  }
  std::istringstream lines(readBytes(dir.file("log")));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("INFO  | ")) << line.substr(0, 40);
    // Skips nine characters: the eight of the prefix and the one digit of the thread number, which
    // stays one digit only while kThreads is at most 10.
    ASSERT_EQ(line.substr(9), body) << "line " << count;
  }
  // Catches lost lines, which the loop cannot notice: 8 * 200 = 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(WriteFatalTest, ReplacesTheWholeFileWithOneLine) {
  TempDir dir;
  const std::string path = dir.file("log");
  writeBytes(path, "2024-05-01T10:00:00Z start exe=/x webviewData=y\nINFO  | before\n");
  writeFatal(path, "listening on 127.0.0.1:80: Permission denied");
  EXPECT_EQ(readBytes(path), "fatal: listening on 127.0.0.1:80: Permission denied\n");

  writeFatal(dir.file("new.log"), "no window");
  EXPECT_EQ(readBytes(dir.file("new.log")), "fatal: no window\n");
  writeFatal(dir.file("missing-folder/log"), "ignored");  // a failure is ignored
}

}  // namespace
}  // namespace qor::shell
