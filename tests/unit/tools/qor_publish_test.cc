// qor-publish run as a process on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/manifest.h"
#include "support/child_process.h"
#include "support/noise.h"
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

// The names of the regular files under `folder`, relative to it.
std::set<std::string> filesUnder(const std::string& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return names;
}

TEST(QorPublish, WritesTheChunkListOfEveryLargeFileBesideTheManifest) {
  TempDir release;
  const std::string root = release.file("files");
  const std::string out = release.file("manifest.json");
  const auto large = static_cast<std::size_t>(patcher::kChunkListMinFileSize);
  const std::map<std::string, std::string> files = {
      {"data/a b%.pak", noise(large + 777, 1)},
      {"data/shrinks.pak", noise(large, 2)},
      {"goes.pak", noise(large + 1, 3)},
      {"small.ini", "x"},
  };
  writeTree(root, files);
  Finished first = publish({"--root", root, "--version", "1", "--out", out});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(
      filesUnder(release.file("chunks")),
      (std::set<std::string>{"data/a b%.pak.json", "data/shrinks.pak.json", "goes.pak.json"}));
  const std::string listFile = release.file(patcher::chunkListFile("data/a b%.pak"));
  auto list = patcher::decodeChunkList(readBytes(listFile));
  ASSERT_TRUE(list) << list.error().message();
  auto chunks = patcher::chunkFile(root + "/data/a b%.pak");
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(list->Chunks, *chunks);
  EXPECT_EQ(list->Size, static_cast<std::int64_t>(large + 777));
  EXPECT_EQ(readBytes(out).find(list->SHA256) != std::string::npos, true);
  struct stat info {};
  ASSERT_EQ(::stat(listFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "a web server's workers must be able to read it";

  // Run again over the same release folder after one file went, one shrank under the size, and
  // with leftovers in the folder: only the lists of the files now large remain.
  fs::remove(root + "/goes.pak");
  writeBytes(root + "/data/shrinks.pak", noise(large - 1, 2));
  writeTree(release.path(), {{"chunks/stray.json", "{}"},
                             {"chunks/old/deep/x.pak.json", "{}"},
                             {"chunks/data/a b%.pak.json.tmp-1-1", "half"}});
  Finished second = publish({"--root", root, "--version", "2", "--out", out});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(filesUnder(release.file("chunks")), (std::set<std::string>{"data/a b%.pak.json"}));
  EXPECT_FALSE(fs::exists(release.file("chunks/old"))) << "emptied folders go too";
}

TEST(QorPublish, WritesNoChunkListWhereItWouldLieAmongTheClientFiles) {
  TempDir root;
  const std::map<std::string, std::string> files = {
      {"big.pak", noise(static_cast<std::size_t>(patcher::kChunkListMinFileSize), 4)}};
  writeTree(root.path(), files);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--out", root.file("manifest.json")},
        std::vector<std::string>{}}) {
    std::vector<std::string> args = {"--root", root.path(), "--version", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    Finished run = publish(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("no chunk lists written"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(root.file("chunks")));
  }
  EXPECT_EQ(readBytes(root.file("manifest.json")), expectedManifest("1", files, ""));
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
