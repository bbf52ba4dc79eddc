// What only POSIX systems show of saving and loading: permission bits, a file size limit that
// makes a write fail, and the system's text for reading a folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ini/ini_file.h"
#include "support/temp_dir.h"

namespace qor::ini {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

namespace fs = std::filesystem;

// Directory order is unspecified; the callers expect a single entry, so no sorting is needed.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(testing::fsPath(folder))) {
    names.push_back(testing::utf8Path(entry.path().filename()));
  }
  return names;
}

TEST(LoadINI, ReturnsOtherReadErrors) {
  TempDir dir;
  const std::string path = dir.file("Server.ini");
  // A folder under the file's name does exist, so the error must differ from kNotExist; a missing
  // file would load as an empty document.
  fs::create_directory(testing::fsPath(path));
  auto document = loadINI(path);
  ASSERT_FALSE(document);
  EXPECT_FALSE(is(document.error(), kNotExist));
  EXPECT_EQ(document.error().message(), "read " + path + ": Is a directory");
}

TEST(IniFileSave, ReplacesTheFileWithMode0644AndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("ZKR_Launcher.ini");
  writeBytes(path, "[GRAPHIC]\r\nWINDOW=0\r\n");
  // Starts from 0600 so that the 0644 below can only come from Save.
  fs::permissions(path, fs::perms(0600));
  auto loaded = loadINI(path);
  ASSERT_TRUE(loaded);
  loaded->Set("GRAPHIC", "WINDOW", "1");
  ASSERT_TRUE(loaded->Save());
  EXPECT_EQ(readBytes(path), "[GRAPHIC]\r\nWINDOW=1\r\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"ZKR_Launcher.ini"});
}

TEST(IniFileSave, WriteFailureKeepsTheOldFileAndReturnsTheError) {
  TempDir dir;
  const std::string path = dir.file("Server.ini");
  const std::string old = "[LOGIN_SERVER]\r\nCOUNT=3\r\n";
  writeBytes(path, old);
  auto document = loadINI(path);
  ASSERT_TRUE(document);
  document->Set("LOGIN_SERVER", "COUNT", "1");
  Status saved;
  {
    // A file size limit below the new content makes the write fail before any rename.
    rlimit savedLimit{};
    ::getrlimit(RLIMIT_FSIZE, &savedLimit);
    // Passing the limit raises SIGXFSZ, which by default ends the process; with the signal
    // ignored, the write fails with "File too large" instead.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 4 bytes. The hard limit stays, since an unprivileged process
    // could not raise it again.
    const rlimit lowered{4, savedLimit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    // The result is checked only after the limit and the handler are back, so a failed assertion
    // cannot leave them changed.
    saved = document->Save();
    ::setrlimit(RLIMIT_FSIZE, &savedLimit);
    std::signal(SIGXFSZ, handler);
  }
  ASSERT_FALSE(saved);
  const std::string message = saved.error().message();
  // The write goes to a temporary file beside the target, so `path` still holds the old bytes.
  EXPECT_TRUE(message.starts_with("write " + path + ".tmp-")) << message;
  EXPECT_TRUE(message.ends_with(": File too large")) << message;
  EXPECT_EQ(readBytes(path), old);
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Server.ini"});
}

}  // namespace
}  // namespace qor::ini
