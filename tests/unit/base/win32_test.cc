#include "base/win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "support/temp_dir.h"

namespace qor::win32 {
namespace {

TEST(Widen, RoundTripsUtf8AndRefusesWhatIsNot) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"a\xc3\xa7\xc3\xa3o", L"a\u00e7\u00e3o"},                             // "ação"
      {"\xf0\x9f\x8e\xae", std::wstring{wchar_t(0xd83c), wchar_t(0xdfae)}},  // outside the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widen(c.utf8).value(), c.utf16) << c.utf8;
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  for (const std::string bad : {"\xc3", "a\xff", "\xed\xa0\x80"}) {
    auto wide = widen(bad);
    ASSERT_FALSE(wide);
    EXPECT_TRUE(wide.error().message().starts_with("invalid UTF-8 text")) << wide.error().message();
  }
}

TEST(WidenPath, TurnsSeparatorsAndPrefixesLongPaths) {
  EXPECT_EQ(widenPath("C:/Users/Jo\xc3\xa3o/Jogos").value(), L"C:\\Users\\Jo\u00e3o\\Jogos");
  EXPECT_EQ(widenPath("data/x.bin").value(), L"data\\x.bin");
  const std::string longPath = "C:/" + std::string(300, 'a') + "/./b/../c.bin";
  EXPECT_EQ(widenPath(longPath).value(), L"\\\\?\\C:\\" + std::wstring(300, L'a') + L"\\c.bin");
  EXPECT_EQ(widenPath("//server/share/" + std::string(300, 'a')).value(),
            L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'a'));
}

TEST(ErrorOf, ClassifiesAsErrnoWouldAndKeepsTheSystemsText) {
  const struct {
    DWORD code;
    std::optional<int> errnum;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, ENOENT},       {ERROR_PATH_NOT_FOUND, ENOENT},
      {ERROR_SHARING_VIOLATION, EACCES},    {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_LOCK_VIOLATION, EACCES},       {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC},     {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST},       {ERROR_OPERATION_ABORTED, ECANCELED},
      {ERROR_BAD_EXE_FORMAT, std::nullopt},
  };
  for (const auto& c : cases) {
    const Error err = errorOf("open x", c.code);
    EXPECT_EQ(sysErrno(err), c.errnum) << c.code;
    EXPECT_EQ(is(err, kNotExist), c.errnum == ENOENT) << c.code;
    EXPECT_EQ(is(err, kCanceled), c.errnum == ECANCELED) << c.code;
    EXPECT_TRUE(err.message().starts_with("open x: ")) << err.message();
    EXPECT_GT(err.message().size(), std::string("open x: ").size());
    EXPECT_FALSE(err.message().ends_with(".") || err.message().ends_with("\n")) << err.message();
  }
  EXPECT_EQ(errorOf("open x", 0xdead0001).message(), "open x: Windows error 3735879681");
}

// Unlike a POSIX rename, replacing a file that another program holds open fails on Windows: the
// file is in use (EACCES), which the engine retries and then reports.
TEST(HeldFile, ReplacingItFailsAsInUse) {
  testing::TempDir dir;
  testing::writeBytes(dir.file("game.bin"), "old");
  testing::writeBytes(dir.file("game.bin.part"), "new");
  {
    auto held = File::open(dir.file("game.bin"), OpenMode::kRead);
    ASSERT_TRUE(held);
    auto replaced = replaceFile(dir.file("game.bin.part"), dir.file("game.bin"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(sysErrno(replaced.error()), EACCES) << replaced.error().message();
    EXPECT_TRUE(replaced.error().message().starts_with("rename " + dir.file("game.bin.part") + " " +
                                                       dir.file("game.bin") + ": "));
  }
  EXPECT_TRUE(replaceFile(dir.file("game.bin.part"), dir.file("game.bin")));
  EXPECT_EQ(testing::readBytes(dir.file("game.bin")), "new");
}

}  // namespace
}  // namespace qor::win32
