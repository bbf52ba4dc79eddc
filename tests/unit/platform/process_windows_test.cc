// Starting programs, paths and folders on Windows, against a small recorder program that writes
// back the working folder, one variable and the arguments it was started with.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "platform/platform.h"
#include "platform/windows/command_line_windows.h"
#include "support/temp_dir.h"

namespace qor::platform {
namespace {

using testing::TempDir;

// Texts a player's folders, the launch token or a hostile answer may hold.
const std::vector<std::string> kHardArguments = {
    "plain",
    "two words",
    "",
    " ",
    "\t",
    "tab\there",
    "line\nbreak",
    "a\"b",
    "\"",
    "\"\"",
    "\\",
    "\\\\",
    "ends with a backslash\\",
    "C:\\Users\\Jo\xc3\xa3o\\Jogos\\Veyl Online\\",
    "a\\\"b",
    "a\\\\\"b",
    "\\\"quoted\\\"",
    "\\\\server\\share\\",
    "a\xc3\xa7\xc3\xa3o \xe2\x82\xac",
    "\xf0\x9f\x8e\xae",
    "100%PATH%",
    "^&|<>()!",
    "--flag=\"x y\"",
    "\" & calc.exe & \"",
};

// What the recorder wrote: working folder, variable, arguments as CommandLineToArgvW and as the
// C runtime read them.
struct Record {
  std::string folder;
  std::string value;
  std::vector<std::string> args;
  std::vector<std::string> runtimeArgs;
};

// The record is a row of texts, each ended by a NUL: folder, variable, argument count, that many
// arguments, and then the C runtime's arguments up to the end. Bytes after the last NUL are
// ignored. A record cut short gives empty argument lists, which lets a caller poll while the
// recorder is still writing.
Record readRecord(const std::string& folder) {
  const std::string bytes = testing::readBytes(joinPath(folder, "argv-record.bin"));
  std::vector<std::string> texts;
  std::string current;
  for (const char c : bytes) {
    if (c == '\0') {
      texts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  Record record;
  if (texts.size() < 3) return record;
  record.folder = texts[0];
  record.value = texts[1];
  const std::size_t count = std::stoul(texts[2]);
  // Must come before the iterators below, which would otherwise run past the end of `texts`.
  if (texts.size() < 3 + count) return record;
  // With a count of 2, texts 3 and 4 are the arguments and everything from 5 on belongs to the
  // runtime.
  record.args.assign(texts.begin() + 3, texts.begin() + 3 + static_cast<std::ptrdiff_t>(count));
  record.runtimeArgs.assign(texts.begin() + 3 + static_cast<std::ptrdiff_t>(count), texts.end());
  return record;
}

// The recorder is expected in the same folder as this test program.
std::string recorderPath() {
  const std::string self = executablePath().value();
  return joinPath(dirName(self), "platform_argv_recorder.exe");
}

// A working folder with blanks and accents, as a player's may be.
std::string accentedFolder(const TempDir& dir) {
  const std::string folder = dir.file("Veyl Online a\xc3\xa7\xc3\xa3o");
  // The folder has to exist before a program can be started in it.
  std::filesystem::create_directory(testing::fsPath(folder));
  return folder;
}

// The recorder's view of a folder: Windows spells it with "\".
std::string windowsForm(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Quotes are added only for blanks, quotes and empty text, which would otherwise vanish from the
// line. Backslashes matter only before a quote: they are doubled there, and one more escapes a
// quote that is part of the text, so a\"b gets three. The closing quote counts as well, which is
// why "end space\" ends in two backslashes.
TEST(QuoteArgument, FollowsTheRulesProgramsSplitTheirCommandLineBy) {
  const struct {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"back\\slash", L"back\\slash"},  // backslashes alone stand for themselves
      {L"end\\", L"end\\"},
      {L"end space\\", L"\"end space\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
  };
  // The texts are wide, so the expected length is printed to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(windows::quoteArgument(c.in), c.out) << c.out.size();
}

// A quote cannot be escaped within the program's own path, a NUL would end the line early, and
// "\xc3" is an unfinished UTF-8 character. An argument of kMaxCommandLine characters leaves no
// room for the program in front of it.
TEST(CommandLine, RefusesWhatWouldChangeTheCommand) {
  EXPECT_FALSE(windows::commandLine(L"C:\\a\"b.exe", {}));
  EXPECT_FALSE(windows::commandLine(L"", {}));
  EXPECT_FALSE(windows::commandLine(L"C:\\x.exe", {std::string("a\0b", 3)}));
  EXPECT_FALSE(windows::commandLine(L"C:\\x.exe", {"\xc3"}));
  EXPECT_FALSE(windows::commandLine(L"C:\\x.exe", {std::string(windows::kMaxCommandLine, 'a')}));
  EXPECT_EQ(windows::commandLine(L"C:\\Program Files\\x.exe", {"a b", "c"}).value(),
            L"\"C:\\Program Files\\x.exe\" \"a b\" c");
}

TEST(StartProcess, ArgumentsFolderAndEnvironmentArriveExactly) {
  TempDir dir;
  const std::string folder = accentedFolder(dir);
  auto wait = startProcess(recorderPath(), kHardArguments, folder,
                           {{"QOR_TEST_VALUE", "valor \xc3\xa7 \"x\""}});
  ASSERT_TRUE(wait) << wait.error().message();
  // 7 is the recorder's exit code, so this shows both that it ran to its end and that the wait
  // function passes the code on.
  EXPECT_EQ((*wait)(), 7);
  const Record record = readRecord(folder);
  EXPECT_EQ(record.folder, windowsForm(folder));
  EXPECT_EQ(record.value, "valor \xc3\xa7 \"x\"");
  // Both readings must match, since programs may split their line either by CommandLineToArgvW or
  // by the C runtime.
  EXPECT_EQ(record.args, kHardArguments);
  EXPECT_EQ(record.runtimeArgs, kHardArguments);
}

TEST(StartProcess, OneArgumentAtATime) {
  // Each text alone as well: a fault in quoting one must not hide behind its neighbours.
  TempDir dir;
  for (const std::string& arg : kHardArguments) {
    SCOPED_TRACE(arg);
    auto wait = startProcess(recorderPath(), {arg}, dir.path());
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ((*wait)(), 7);
    // All runs share one folder. The texts all differ, so a record left over from the run before
    // would fail the comparison.
    const Record record = readRecord(dir.path());
    EXPECT_EQ(record.args, std::vector<std::string>{arg});
    EXPECT_EQ(record.runtimeArgs, std::vector<std::string>{arg});
  }
}

// A missing program must be recognisable as such, both by errno and by kNotExist. For a missing
// folder only the failure itself is required.
TEST(StartProcess, FailuresAreClassified) {
  TempDir dir;
  auto missing = startProcess(dir.file("missing.exe"), {}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(sysErrno(missing.error()), ENOENT) << missing.error().message();
  EXPECT_TRUE(is(missing.error(), kNotExist));

  auto noFolder = startProcess(recorderPath(), {}, dir.file("no such folder"));
  ASSERT_FALSE(noFolder);

  // Refused before anything starts: the recorder would otherwise leave its record.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {std::string("a\0b", 3)}, {std::string(windows::kMaxCommandLine, 'x')}}) {
    auto refused = startProcess(recorderPath(), args, dir.path());
    EXPECT_FALSE(refused);
  }
  // "=" separates name and value in an environment block, so a name that contains one would arrive
  // as a different variable.
  auto badVariable = startProcess(recorderPath(), {}, dir.path(), {{"A=B", "c"}});
  EXPECT_FALSE(badVariable);
  // The refused starts all used this folder, so a record here would mean that one of them had run.
  EXPECT_FALSE(std::filesystem::exists(testing::fsPath(dir.file("argv-record.bin"))));
}

TEST(StartProcess, TheWaitFunctionMayBeDroppedUnused) {
  TempDir dir;
  {
    auto wait = startProcess(recorderPath(), {"x"}, dir.path());
    ASSERT_TRUE(wait);
    // Only the copy is called. The original is dropped at the end of the block without ever having
    // waited, and that must do no harm.
    const WaitFunction copy = *wait;  // copies share the one process handle
    EXPECT_EQ(copy(), 7);
  }
  EXPECT_EQ(readRecord(dir.path()).args, std::vector<std::string>{"x"});
}

TEST(SpawnDetached, StartsWithoutWaiting) {
  TempDir dir;
  const std::string folder = accentedFolder(dir);
  // Success only means that the program was started. The loop below then polls for up to 600 × 100
  // ms, a minute, until both arguments can be read.
  ASSERT_TRUE(spawnDetached(recorderPath(), {"--after-update", "a b"}, folder));
  // The record appears once the program has run; there is nothing else to wait on.
  for (int i = 0; i < 600 && readRecord(folder).args.size() < 2; ++i) ::Sleep(100);
  EXPECT_EQ(readRecord(folder).args, (std::vector<std::string>{"--after-update", "a b"}));
  // Detached or not, a program that cannot be started is reported at once.
  EXPECT_FALSE(spawnDetached(dir.file("missing.exe"), {}, folder));
}

TEST(ShellStart, ArgumentsAndFolderArriveExactlyAsUserAndAsAdministrator) {
  for (const Elevation elevation : {Elevation::kAsUser, Elevation::kAsAdministrator}) {
    SCOPED_TRACE(static_cast<int>(elevation));
    // A fresh folder for each elevation, so that the second round cannot pass on the first one's
    // record.
    TempDir dir;
    const std::string folder = accentedFolder(dir);
    auto wait = shellStart(recorderPath(), kHardArguments, folder, elevation);
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ((*wait)(), 7);
    const Record record = readRecord(folder);
    EXPECT_EQ(record.folder, windowsForm(folder));
    EXPECT_EQ(record.args, kHardArguments);
    EXPECT_EQ(record.runtimeArgs, kHardArguments);
  }
}

// The token has no blanks or quotes, so it needs no quoting and the program receives nothing
// besides it.
TEST(ShellStart, TheLaunchTokenIsTheWholeParameterText) {
  TempDir dir;
  auto wait = shellStart(recorderPath(), {"TOKEN-abcdefghijklmnop"}, dir.path(),
                         Elevation::kAsAdministrator);
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ((*wait)(), 7);
  EXPECT_EQ(readRecord(dir.path()).args, std::vector<std::string>{"TOKEN-abcdefghijklmnop"});
}

TEST(ShellStart, AMissingGameIsNamedByItsFileName) {
  TempDir dir;
  auto missing = shellStart(dir.file("Veyl.exe"), {"x"}, dir.path(), Elevation::kAsAdministrator);
  ASSERT_FALSE(missing);
  // The message names only the file, not the folder it was looked for in.
  EXPECT_EQ(missing.error().message(), "Veyl.exe não encontrado.");
  // The system's own error stays behind the user's text.
  EXPECT_EQ(sysErrno(missing.error()), ENOENT);
}

// Codes 2 and 3, file and path not found, share one text. Codes without a text of their own are
// shown as an unsigned decimal, so 0xC0000005 reads 3221225477 and not a negative number.
TEST(LaunchErrorText, TheUsersTextForEachRefusal) {
  const struct {
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {2, "Veyl.exe não encontrado."},
      {3, "Veyl.exe não encontrado."},
      {5, "Acesso negado. Verifique o antivírus e as permissões da pasta do jogo."},
      {1223, "Permissão de administrador recusada. O jogo precisa dela para iniciar."},
      {0, "erro do Windows 0"},
      {193, "erro do Windows 193"},
      {0xC0000005u, "erro do Windows 3221225477"},
  };
  for (const auto& c : cases) EXPECT_EQ(launchErrorText(c.code, "Veyl.exe"), c.text) << c.code;
}

TEST(Facts, NameLauncherFileAndOpenFileLimit) {
  EXPECT_EQ(name(), "windows");
  EXPECT_EQ(launcherFileName(), "QorLauncher.exe");
  EXPECT_TRUE(raiseOpenFileLimit());
}

TEST(ExecutablePath, IsThisProgramInTheProgramsPathForm) {
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(baseName(*path), "platform_process_windows_test.exe");
  // Paths inside the program use "/", so the backslashes Windows reports must have been converted.
  EXPECT_EQ(path->find('\\'), std::string::npos) << *path;
  EXPECT_TRUE(std::filesystem::exists(testing::fsPath(*path)));
}

TEST(FreeDiskBytes, OfAFolderAndFailures) {
  TempDir dir;
  const std::string folder = accentedFolder(dir);
  auto free = freeDiskBytes(folder);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  auto missing = freeDiskBytes(dir.file("missing/deeper"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist)) << missing.error().message();
  // The length is given because a plain literal would stop at the NUL. Cut there, the path would
  // silently become "C:/a", so it has to be refused.
  EXPECT_FALSE(freeDiskBytes(std::string("C:/a\0b", 6)));
}

// Six levels of 61 characters add 366 to the temporary folder's path, well past the classic limit
// of 260, while each single name stays short enough to be valid.
TEST(FreeDiskBytes, OfAFolderBeyondTheShortPathLimit) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) {
    deep += '/';
    deep += std::string(60, static_cast<char>('a' + i));
  }
  // makeDirs has to cope with the long path too, or there would be no folder to ask about.
  ASSERT_TRUE(makeDirs(deep));
  auto free = freeDiskBytes(deep);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
}

// The folder must already exist and be spelled with "/", like the program's other paths.
TEST(UserCacheFolder, IsAnExistingFolder) {
  auto folder = userCacheFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->find('\\'), std::string::npos) << *folder;
  EXPECT_TRUE(std::filesystem::is_directory(testing::fsPath(*folder))) << *folder;
}

}  // namespace
}  // namespace qor::platform
