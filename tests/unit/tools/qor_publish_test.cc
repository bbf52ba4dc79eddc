// qor-publish run as a process on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "patcher/manifest.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    writeBytes(root + "/" + path, content);
  }
}

// The manifest bytes qor-publish must write for `files` (a map keeps them in byte order).
std::string expectedManifest(const std::string& version,
                             const std::map<std::string, std::string>& files,
                             const std::string& kept) {
  patcher::Manifest manifest{version, {}};
  for (const auto& [path, content] : files) {
    const auto digest = sha256(content);
    manifest.Files.push_back({path, static_cast<std::int64_t>(content.size()),
                              toHex(digest.data(), digest.size()), path == kept});
  }
  return patcher::encodeManifest(manifest) + "\n";
}

Finished publish(std::vector<std::string> args) {
  args.insert(args.begin(), QOR_PUBLISH_PATH);
  return runTool(args);
}

// Game files, including names close to the launcher's own files but deeper in the tree, a file
// larger than the hashing buffer, an empty file, and a space and a "#" in a name.
std::map<std::string, std::string> gameFiles() {
  std::string big(600 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  return {
      {"QorLauncher", "launcher binary"},
      {"Veyl.exe", "game binary"},
      {"Veyl_usa.ini", "[GRAPHIC]\r\n"},
      {"data/QorLauncher.log", "a game file that happens to share the name"},
      {"data/empty.bin", ""},
      {"data/maps/big.pak", big},
      {"data/maps/town #2 night.pak", "map"},
      {"data/userdata/save.dat", "not the launcher's state folder"},
  };
}

// What the launcher writes into a client folder; never published.
std::map<std::string, std::string> launcherFiles() {
  return {
      {"userdata/patch-index.json", "{}"},
      {"userdata/patch-manifest.json", "{}"},
      {"userdata/patch.lock", ""},
      {"data/maps/big.pak.qorpart", "partial"},
      {".qorwrite-x1y2", ""},
      {"data/.qorwrite-abc", ""},
      {"QorLauncher.log", "log"},
      {"QorLauncher.dev.json", "{}"},
      {"QorLauncher.old", "old launcher"},
      {"QorLauncher.new", "new launcher"},
  };
}

TEST(QorPublish, WritesTheSortedManifestOfTheGameFilesOnly) {
  TempDir root;
  writeTree(root.path(), gameFiles());
  writeTree(root.path(), launcherFiles());
  const std::string expected = expectedManifest("12", gameFiles(), "Veyl_usa.ini");

  Finished toStdout = publish({"--root", root.path(), "--version", "12", "--keep", "Veyl_usa.ini"});
  EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, expected);
  EXPECT_EQ(toStdout.err, "");

  // Written into the folder it describes, the manifest leaves itself out, also the next time.
  const std::string out = root.file("manifest.json");
  for (int run = 0; run < 2; ++run) {
    Finished toFile = publish(
        {"--root", root.path(), "--version", "12", "--keep", "./Veyl_usa.ini", "--out", out});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(readBytes(out), expected);
  }
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "a web server's workers must be able to read it";
}

TEST(QorPublish, RefusesWhatTheLauncherCouldNotInstall) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    std::vector<std::string> extraArgs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& r) { fs::create_symlink("a.bin", r + "/data/link"); },
       {},
       R"(qor-publish: publish: "data/link" is a symbolic link)"},
      {"link to a folder",
       [](const std::string& r) { fs::create_directory_symlink(r, r + "/up"); },
       {},
       R"(qor-publish: publish: "up" is a symbolic link)"},
      {"backslash",
       [](const std::string& r) { writeBytes(r + "/data/a\\b", "x"); },
       {},
       R"(qor-publish: publish: patcher: unsafe path "data/a\\b")"},
      {"colon",
       [](const std::string& r) { writeBytes(r + "/c:d", "x"); },
       {},
       R"(qor-publish: publish: patcher: unsafe path "c:d")"},
      {"not UTF-8",
       [](const std::string& r) { writeBytes(r + "/bad\xff.txt", "x"); },
       {},
       R"(qor-publish: publish: "bad\xff.txt" is not a valid UTF-8 name)"},
      {"named pipe",
       [](const std::string& r) { ::mkfifo((r + "/pipe").c_str(), 0644); },
       {},
       R"(qor-publish: publish: "pipe" is not a regular file)"},
      {"keep of a missing file",
       [](const std::string&) {},
       {"--keep", "data/b.bin"},
       R"(qor-publish: publish: keep path "data/b.bin" is not in the folder)"},
      {"keep of a folder",
       [](const std::string&) {},
       {"--keep", "data"},
       R"(qor-publish: publish: keep path "data" is not in the folder)"},
      {"keep of a launcher file",
       [](const std::string&) {},
       {"--keep", "QorLauncher.log"},
       R"(qor-publish: publish: keep path "QorLauncher.log" is not in the folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outDir;
    writeTree(root.path(), {{"data/a.bin", "a"}, {"QorLauncher.log", "log"}});
    c.prepare(root.path());
    std::vector<std::string> args = {"--root", root.path(), "--version",
                                     "1",      "--out",     outDir.file("manifest.json")};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Finished run = publish(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(outDir.file("manifest.json")));
  }
}

TEST(QorPublish, NamesEveryProblemAtOnce) {
  TempDir root;
  writeTree(root.path(), {{"a:1", "x"}, {"b:2", "y"}});
  Finished run = publish({"--root", root.path(), "--version", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(R"("a:1")"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("b:2")"), std::string::npos) << run.err;
}

TEST(QorPublish, RefusesARootThatIsNotAFolder) {
  TempDir dir;
  writeBytes(dir.file("file"), "x");
  for (const std::string& root : {dir.file("file"), dir.file("missing")}) {
    Finished run = publish({"--root", root, "--version", "1"});
    EXPECT_EQ(run.exitCode, 1) << root;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(root), std::string::npos) << run.err;
  }
}

TEST(QorPublish, BadUsageExitsTwoWithTheUsage) {
  TempDir root;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--root", root.path()},
      {"--version", "1"},
      {"--root", root.path(), "--version"},
      {"--root", root.path(), "--version", ""},
      {"--root", root.path(), "--version", "1", "--bogus"},
      {"--root", root.path(), "--root", root.path(), "--version", "1"},
      {"--root", root.path(), "--version", "1", "stray"},
  };
  for (const auto& args : cases) {
    Finished run = publish(args);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: qor-publish"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qor::testing
