// qor-publish run as a process on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/time.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/manifest.h"
#include "support/child_process.h"
#include "support/noise.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

// Runs qor-publish on folders built for each test and checks its exit code, both output streams
// and the files it leaves. Expected manifests and chunk data are worked out here from the same
// contents and compared with what the program wrote. The tests cover which files are listed or
// refused, the chunk lists beside the manifest, release numbers, expiry and modification times.
// Many run the program again over its own earlier output, because the manifest and lists already
// there decide what it does next. Exit code 1 goes with contents it cannot publish, 2 with refused
// arguments or folder arrangements.
void writeTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    writeBytes(root + "/" + path, content);
  }
}

// The manifest bytes qor-publish must write for `files` (a map keeps them in byte order).
std::string expectedManifest(const std::string& version, std::int64_t release,
                             const std::map<std::string, std::string>& files,
                             const std::string& kept) {
  patcher::Manifest manifest{version, {}};
  manifest.Release = release;
  for (const auto& [path, content] : files) {
    // Size and digest come from the content in memory, so the expectation does not depend on how
    // the program reads the files.
    const auto digest = sha256(content);
    // An empty `kept` marks no file, since no path in the map is empty.
    manifest.Files.push_back({path, static_cast<std::int64_t>(content.size()),
                              toHex(digest.data(), digest.size()), path == kept});
  }
  // The comparison is byte for byte, so the line end that follows the encoded manifest has to be
  // added here too.
  return patcher::encodeManifest(manifest) + "\n";
}

// Takes its own copy of the arguments, so that a caller can still print or reuse its vector after
// the program's path has been put in front.
Finished publish(std::vector<std::string> args) {
  args.insert(args.begin(), QOR_PUBLISH_PATH);
  return runTool(args);
}

// Game files, including names close to the launcher's own files but deeper in the tree, a file
// larger than the hashing buffer, an empty file, and a space and a "#" in a name.
std::map<std::string, std::string> gameFiles() {
  std::string big(600 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers whose size
  // is a power of two: a block that is skipped, repeated or swapped changes the digest.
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
  // Partial downloads and ".qorwrite-" files must be left out at any depth tried here, but
  // "userdata" and the QorLauncher names only at the top: data/QorLauncher.log and
  // data/userdata/save.dat among the game files have to be listed.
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

// Publishes one mixed folder first to standard output and then twice into the folder itself,
// expecting the same file list each time.
TEST(QorPublish, WritesTheSortedManifestOfTheGameFilesOnly) {
  TempDir root;
  writeTree(root.path(), gameFiles());
  writeTree(root.path(), launcherFiles());
  Finished toStdout = publish(
      {"--root", root.path(), "--version", "12", "--keep", "Veyl_usa.ini", "--release", "40"});
  EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, expectedManifest("12", 40, gameFiles(), "Veyl_usa.ini"));
  // A file large enough for a chunk list would bring a notice here, as there is no --out, so the
  // 600 KiB game file has to stay below that size.
  EXPECT_EQ(toStdout.err, "");

  // Written into the folder it describes, the manifest leaves itself out, also the next time.
  const std::string out = root.file("manifest.json");
  // The numbers rise because a run is refused unless its release is above the one in the manifest
  // it replaces. The "./" before the kept name must be normalised away, or the path would match no
  // listed file.
  for (const int release : {41, 42}) {
    Finished toFile = publish({"--root", root.path(), "--version", "12", "--keep", "./Veyl_usa.ini",
                               "--out", out, "--release", std::to_string(release)});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(readBytes(out), expectedManifest("12", release, gameFiles(), "Veyl_usa.ini"));
  }
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "a web server's workers must be able to read it";
}

// The names of the regular files under `folder`, relative to it.
std::set<std::string> filesUnder(const std::string& folder) {
  std::set<std::string> names;
  // A folder that does not exist counts as empty, so callers can take a snapshot before anything
  // has created "chunks".
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_directory follows links, so a link to a file is reported under its own name, which the
    // link.pak.json case below relies on.
    if (!entry.is_directory()) {
      names.insert(entry.path().lexically_relative(folder).generic_string());
    }
  }
  return names;
}

// Follows the chunks folder through two releases: the first must create a list for each large
// file, the second must drop the lists that are no longer needed.
TEST(QorPublish, WritesTheChunkListOfEveryLargeFileBesideTheManifest) {
  TempDir release;
  const std::string root = release.file("files");
  const std::string out = release.file("manifest.json");
  const auto large = static_cast<std::size_t>(patcher::kChunkListMinFileSize);
  // The sizes sit around the limit: a file of exactly the minimum size still gets a list, and
  // small.ini gets none. The space and the percent sign must appear unchanged in the list's file
  // name.
  const std::map<std::string, std::string> files = {
      {"data/a b%.pak", noise(large + 777, 1)},
      {"data/shrinks.pak", noise(large, 2)},
      {"old/deep/goes.pak", noise(large + 1, 3)},
      {"small.ini", "x"},
  };
  writeTree(root, files);
  Finished first = publish({"--root", root, "--version", "1", "--out", out});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Three of the four client files are large. The fourth name, .qor-publish, is the mark the
  // program leaves in a chunks folder that it made itself.
  EXPECT_EQ(filesUnder(release.file("chunks")),
            (std::set<std::string>{".qor-publish", "data/a b%.pak.json", "data/shrinks.pak.json",
                                   "old/deep/goes.pak.json"}));
  const std::string listFile = release.file(patcher::chunkListFile("data/a b%.pak"));
  auto list = patcher::decodeChunkList(readBytes(listFile));
  ASSERT_TRUE(list) << list.error().message();
  // The chunks are computed again from the client file, so the list is compared with the real
  // content and not just checked for its form.
  auto chunks = patcher::chunkFile(root + "/data/a b%.pak");
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(list->Chunks, *chunks);
  EXPECT_EQ(list->Size, static_cast<std::int64_t>(large + 777));
  // Ties the two files together: the digest in the chunk list must also stand in the manifest.
  EXPECT_EQ(readBytes(out).find(list->SHA256) != std::string::npos, true);
  struct stat info {};
  ASSERT_EQ(::stat(listFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "a web server's workers must be able to read it";

  // Run again over the same release folder after one file went and one shrank under the size,
  // with leftovers in the folder that are not lists: only the lists of the files now large
  // remain, beside everything that is not a chunk list.
  fs::remove(root + "/old/deep/goes.pak");
  // One byte below the limit, so the list written for this file in the first run has become stale
  // although the file is still published.
  writeBytes(root + "/data/shrinks.pak", noise(large - 1, 2));
  writeTree(release.path(),
            {{"chunks/stray.json", "{}"}, {"chunks/data/a b%.pak.json.tmp-1-1", "half"}});
  Finished second = publish({"--root", root, "--version", "2", "--out", out});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(filesUnder(release.file("chunks")),
            (std::set<std::string>{".qor-publish", "data/a b%.pak.json", "stray.json",
                                   "data/a b%.pak.json.tmp-1-1"}));
  EXPECT_FALSE(fs::exists(release.file("chunks/old"))) << "folders its removals emptied go too";
}

// The "chunks" folder beside the manifest may hold what an operator put there: only the chunk
// lists qor-publish wrote and no longer needs are ever removed.
TEST(QorPublish, RemovesNothingButItsOwnChunkListsFromTheChunksFolder) {
  // Both large files get a list in the first run; the extra 3 bytes only make their sizes differ.
  const auto large = static_cast<std::size_t>(patcher::kChunkListMinFileSize);
  const std::string big = noise(large, 7);
  const std::string gone = noise(large + 3, 8);
  struct Case {
    std::string name;
    bool operatorMadeTheFolder;  // else qor-publish makes it in its first run
    // Put into the release folder before the second run (a copy of an earlier list's text
    // stands for a list that no manifest at --out names).
    std::function<void(const TempDir& release)> between;
    std::set<std::string> expected;  // under chunks/ after the second run
  };
  // Copies a real list, so the copy decodes as one and only its place is wrong. The parent folder
  // is made first because copy_file does not create it.
  const auto copyList = [](const TempDir& release, const std::string& to) {
    fs::create_directories(fs::path(release.file(to)).parent_path());
    fs::copy_file(release.file("chunks/big.pak.json"), release.file(to));
  };
  // Two rules decide what goes. The list of gone.pak is removed in every case, because the
  // manifest being replaced names that file. A list that no manifest names is removed only in a
  // folder that qor-publish made: backup/copy.pak.json stays in the operator's folder and goes
  // from the program's own. What does not decode as a list stays in both.
  const std::vector<Case> cases = {
      {"operator's files in a folder it made",
       true,
       [](const TempDir&) {},
       {"README.txt", "world/region.dat", "big.pak.json"}},
      {"a list no manifest names in a folder the operator made",
       true,
       [&](const TempDir& r) { copyList(r, "chunks/backup/copy.pak.json"); },
       {"README.txt", "world/region.dat", "big.pak.json", "backup/copy.pak.json"}},
      {"a list no manifest names in a folder qor-publish made",
       false,
       [&](const TempDir& r) { copyList(r, "chunks/backup/copy.pak.json"); },
       {".qor-publish", "big.pak.json"}},
      {"what is not a list in a folder qor-publish made",
       false,
       [](const TempDir& r) {
         // The first entry is valid JSON but lacks most of a list's content, so a ".json" name and
         // readable JSON are not enough for removal.
         writeTree(r.path(), {{"chunks/notes.json", "{\"size\":1}"},
                              {"chunks/world/region.dat", "region"},
                              {"chunks/big.pak.json.tmp-9-9", "half"}});
         // The link leads to a real list, so judging it by what it points at would make it look
         // removable; it has to stay.
         fs::create_symlink(r.file("chunks/big.pak.json"), r.file("chunks/link.pak.json"));
       },
       {".qor-publish", "big.pak.json", "notes.json", "world/region.dat", "big.pak.json.tmp-9-9",
        "link.pak.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release;
    const std::string root = release.file("client");
    const std::string out = release.file("manifest.json");
    // Must come before the first run, since whether the folder already exists then decides if the
    // .qor-publish mark is written.
    if (c.operatorMadeTheFolder) {
      writeTree(release.path(),
                {{"chunks/README.txt", "mirror notes"}, {"chunks/world/region.dat", "region"}});
    }
    // The first run lists gone.pak; the second no longer has it, so its list goes.
    writeTree(root, {{"big.pak", big}, {"gone.pak", gone}, {"small.ini", "x"}});
    Finished first = publish({"--root", root, "--version", "1", "--out", out});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Without this check the list's absence after the second run could also mean that it had never
    // been written.
    EXPECT_TRUE(fs::exists(release.file("chunks/gone.pak.json")));
    fs::remove(root + "/gone.pak");
    c.between(release);
    Finished second = publish({"--root", root, "--version", "2", "--out", out});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(filesUnder(release.file("chunks")), c.expected);
    // Publishing must not add to or remove from the client folder itself.
    EXPECT_EQ(filesUnder(root), (std::set<std::string>{"big.pak", "small.ini"}));
  }
}

// Lists among the client files would be published as client files the next time; client files
// inside the chunks folder would be taken for lists.
TEST(QorPublish, RefusesAChunksFolderAndARootInsideOneAnother) {
  // Large enough to need a list. With small files alone a manifest inside the root is accepted, as
  // the sorted manifest test shows.
  const std::string big = noise(static_cast<std::size_t>(patcher::kChunkListMinFileSize), 4);
  struct Case {
    std::string name;
    std::string root;  // relative to the test's folder
    std::string out;
    std::function<void(const TempDir& dir)> prepare;
    std::string message;
  };
  // The chunks folder is the one beside --out: "client/manifest.json" puts it at client/chunks,
  // inside the root, while "manifest.json" puts it at chunks, which then holds the root
  // "chunks/client". The message tells the two directions apart.
  const std::vector<Case> cases = {
      {"root inside the chunks folder", "chunks/client", "manifest.json", [](const TempDir&) {},
       "lies in"},
      {"root is the chunks folder", "chunks", "manifest.json", [](const TempDir&) {}, "lies in"},
      {"root inside the chunks folder through a link", "link/client", "manifest.json",
       [](const TempDir& d) {
         fs::create_directories(d.file("chunks"));
         fs::create_directory_symlink(d.file("chunks"), d.file("link"));
       },
       "lies in"},
      {"chunks folder inside the root", "chunks/client", "chunks/client/manifest.json",
       [](const TempDir&) {}, "inside --root"},
      {"manifest in the root with a large file", "client", "client/manifest.json",
       [](const TempDir&) {}, "inside --root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Runs before the client files are written, because in the link case they are written through
    // the link and so land in chunks/client.
    c.prepare(dir);
    const std::map<std::string, std::string> files = {{"big.pak", big}, {"a.ini", "a"}};
    writeTree(dir.file(c.root), files);
    Finished run =
        publish({"--root", dir.file(c.root), "--version", "1", "--out", dir.file(c.out)});
    // The arrangement follows from the arguments, so this counts as wrong usage and not as a
    // failed publication.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.file(c.out)));
    // Catches a list, a .qor-publish mark or a manifest left in the root, also when the root is
    // the chunks folder itself.
    EXPECT_EQ(filesUnder(dir.file(c.root)), (std::set<std::string>{"a.ini", "big.pak"}));
    EXPECT_EQ(readBytes(dir.file(c.root + "/big.pak")), big);
  }
}

// With the manifest on standard output there is no folder to put lists beside, so the large file
// is published without one and the run still succeeds.
TEST(QorPublish, WithoutOutWritesNoChunkListAndSaysSo) {
  TempDir root;
  const std::map<std::string, std::string> files = {
      {"big.pak", noise(static_cast<std::size_t>(patcher::kChunkListMinFileSize), 4)}};
  writeTree(root.path(), files);
  Finished run = publish({"--root", root.path(), "--version", "1", "--release", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The notice goes to the error stream, which leaves standard output holding nothing but the
  // manifest.
  EXPECT_NE(run.err.find("no chunk lists written"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, expectedManifest("1", 3, files, ""));
  EXPECT_FALSE(fs::exists(root.file("chunks")));
}

// A list cannot take the place of a folder, nor of a file that is not a list, nor need a folder
// where there is a file: each is found before any list is written.
TEST(QorPublish, RefusesChunkListsThatWouldReplaceSomethingBeforeWritingAny) {
  const auto large = static_cast<std::size_t>(patcher::kChunkListMinFileSize);
  const std::string big = noise(large, 5);
  struct Case {
    std::string name;
    std::map<std::string, std::string> client;   // besides a.pak, large
    std::map<std::string, std::string> release;  // put into the release folder first
    std::string message;
  };
  // In the first case the list of data.pak would be the file data.pak.json, while the list of
  // data.pak.json/x.pak needs a folder of that same name. The other cases clash with what already
  // lies in the release folder: a folder, a file that is not a list, and a file where the folder
  // "sub" is needed.
  const std::vector<Case> cases = {
      {"a list that is another list's folder",
       {{"data.pak", big}, {"data.pak.json/x.pak", noise(large, 6)}},
       {},
       R"(qor-publish: publish: the chunk lists of "data.pak" and "data.pak.json/x.pak" cannot both be written)"},
      {"a folder where a list goes",
       {{"data.pak", big}},
       {{"chunks/data.pak.json/keep.txt", "operator's"}},
       R"(qor-publish: publish: the chunk list of "data.pak" would take the place of the folder)"},
      {"a file that is not a list where a list goes",
       {{"data.pak", big}},
       {{"chunks/data.pak.json", "operator's"}},
       R"(which is not a chunk list)"},
      {"a file where a folder of lists goes",
       {{"sub/data.pak", big}},
       {{"chunks/sub", "operator's"}},
       R"(qor-publish: publish: the chunk list of "sub/data.pak" needs a folder where)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir release;
    std::map<std::string, std::string> client = c.client;
    // a.pak has no clash of its own and sorts before the other names, so its list would be the
    // first to appear if lists were written before all of them had been checked.
    client.emplace("a.pak", noise(large, 9));
    writeTree(release.file("files"), client);
    writeTree(release.path(), c.release);
    // Taken after the operator's files are in place and before the run; in the first case there is
    // no chunks folder yet and the set is empty.
    const std::set<std::string> before = filesUnder(release.file("chunks"));
    Finished run = publish({"--root", release.file("files"), "--version", "1", "--out",
                            release.file("manifest.json")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(release.file("manifest.json")));
    EXPECT_EQ(filesUnder(release.file("chunks")), before) << "no list written, nothing removed";
    // A file that was overwritten would keep its name and pass the check above, so the contents
    // are compared as well.
    for (const auto& [path, content] : c.release) EXPECT_EQ(readBytes(release.file(path)), content);
  }
}

// Each case adds one fault to a folder that is otherwise publishable, and no manifest may be
// written.
TEST(QorPublish, RefusesWhatTheLauncherCouldNotInstall) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    std::vector<std::string> extraArgs;
    std::string message;
  };
  // Links are refused whether they lead to a file or a folder; "up" leads back to the root, so
  // following it would go round in circles. Names are quoted with escapes in the messages: the
  // single backslash in the file name shows as two, and the byte 0xff as \xff. A kept path has to
  // be a file that is listed, so a folder or a launcher file counts as missing.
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
    // The manifest goes to a folder of its own, so the root holds only what the case put there.
    TempDir root, outDir;
    // QorLauncher.log really exists, which lets the last case show that --keep looks at the listed
    // files and not at the disk.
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

// Both names contain a colon and are refused, and a single run has to report the two of them, so
// that an operator can mend everything before trying again.
TEST(QorPublish, NamesEveryProblemAtOnce) {
  TempDir root;
  writeTree(root.path(), {{"a:1", "x"}, {"b:2", "y"}});
  Finished run = publish({"--root", root.path(), "--version", "1"});
  EXPECT_EQ(run.exitCode, 1);
  // Not even the beginning of a manifest may reach standard output, where it could be taken for a
  // whole one.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(R"("a:1")"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("b:2")"), std::string::npos) << run.err;
}

TEST(QorPublish, RefusesARootThatIsNotAFolder) {
  TempDir dir;
  writeBytes(dir.file("file"), "x");
  // One path is a regular file and the other does not exist; the error must repeat the path as it
  // was given.
  for (const std::string& root : {dir.file("file"), dir.file("missing")}) {
    Finished run = publish({"--root", root, "--version", "1"});
    EXPECT_EQ(run.exitCode, 1) << root;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(root), std::string::npos) << run.err;
  }
}

// Gives whole seconds since 1970, rounded down. The same rounding on both sides lets a number
// taken within the same second still pass the comparisons with it.
std::int64_t clockSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// A launcher with a release key refuses a release number lower than one it installed: each
// release must be numbered above the one it replaces.
TEST(QorPublish, NumbersEachReleaseAboveTheOneItReplaces) {
  // 0 is free to serve as a mark because release numbers start at 1; --release 0 is bad usage.
  constexpr std::int64_t kByTheClock = 0;
  struct Case {
    std::string name;
    std::string replaced;  // the manifest already at --out; empty: none
    std::vector<std::string> args;
    std::int64_t release;  // the number written, or kByTheClock
    std::string refusal;   // set: exit 2 with this message, and nothing written
  };
  const std::string seven = R"({"version":"0","files":[],"release":7})";
  // Without --release the number is the clock's, or one above the replaced number if that is not
  // below the clock: 4102444800 gives 4102444801. 9007199254740991 is 2^53 - 1, the highest number
  // allowed, so nothing can follow it and the run is refused. A manifest that has no number, or
  // does not decode, sets no lower bound.
  const std::vector<Case> cases = {
      {"given", "", {"--release", "5"}, 5, ""},
      {"given above the one replaced", seven, {"--release", "8"}, 8, ""},
      {"given equal to the one replaced",
       seven,
       {"--release", "7"},
       0,
       "--release 7 is not above release 7 of the manifest already at"},
      {"given below the one replaced",
       seven,
       {"--release", "5"},
       0,
       "--release 5 is not above release 7 of the manifest already at"},
      {"given over one without a number",
       R"({"version":"0","files":[]})",
       {"--release", "1"},
       1,
       ""},
      {"given over one that does not decode", "not a manifest", {"--release", "1"}, 1, ""},
      {"by the clock", "", {}, kByTheClock, ""},
      {"by the clock over one without a number",
       R"({"version":"0","files":[]})",
       {},
       kByTheClock,
       ""},
      {"over one ahead of the clock",
       R"({"version":"0","files":[],"release":4102444800})",
       {},
       4102444801,
       ""},
      {"over the highest number",
       R"({"version":"0","files":[],"release":9007199254740991})",
       {},
       0,
       "release 9007199254740991 of the manifest already at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTree(dir.file("files"), {{"a.pak", "abc"}});
    const std::string out = dir.file("manifest.json");
    // An empty text means that there is no file at --out at all, not an empty file.
    if (!c.replaced.empty()) writeBytes(out, c.replaced);
    std::vector<std::string> args = {"--root", dir.file("files"), "--version", "1", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The clock is read on both sides of the run, so a number taken from the clock must lie
    // between the two readings however long the run takes.
    const std::int64_t before = clockSeconds();
    Finished run = publish(args);
    const std::int64_t after = clockSeconds();
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      // A refused run must leave the manifest already in place exactly as it was.
      EXPECT_EQ(readBytes(out), c.replaced);
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto written = patcher::decodeManifest(readBytes(out));
    ASSERT_TRUE(written) << written.error().message();
    if (c.release == kByTheClock) {
      EXPECT_GE(written->Release, before);
      EXPECT_LE(written->Release, after);
    } else {
      EXPECT_EQ(written->Release, c.release);
    }
    // Without --expires the field stays empty.
    EXPECT_EQ(written->Expires, "");
  }
}

// Two runs within one second over the same place: the second still numbers its release higher.
TEST(QorPublish, NumbersByTheClockGrowFromRunToRun) {
  TempDir dir;
  writeTree(dir.file("files"), {{"a.pak", "abc"}});
  const std::string out = dir.file("manifest.json");
  // Starts below every valid release number, so the first round passes with any number the clock
  // gives.
  std::int64_t last = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Finished published = publish({"--root", dir.file("files"), "--version", "1", "--out", out});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    auto written = patcher::decodeManifest(readBytes(out));
    ASSERT_TRUE(written) << written.error().message();
    // If the clock stood at 1000 for all three rounds, they would write 1000, 1001 and 1002: the
    // replaced number decides once the clock no longer moves ahead of it.
    EXPECT_GT(written->Release, last);
    last = written->Release;
    // As a second run within the same second would find it.
    writeBytes(out, R"({"version":"0","files":[],"release":)" + std::to_string(last) + "}");
  }
}

// Publishes to standard output and reads the expiry back from there, so no earlier manifest takes
// part.
TEST(QorPublish, WritesTheExpiryDaysFromNow) {
  TempDir dir;
  writeTree(dir.file("files"), {{"a.pak", "abc"}});
  // 1 and 3650 are the ends of the accepted range; 0 and 3651 are among the bad usage cases below.
  for (const int days : {1, 30, 3650}) {
    SCOPED_TRACE(days);
    const std::int64_t before = clockSeconds();
    Finished run = publish({"--root", dir.file("files"), "--version", "1", "--release", "1",
                            "--expires", std::to_string(days)});
    const std::int64_t after = clockSeconds();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto written = patcher::decodeManifest(run.out);
    ASSERT_TRUE(written) << written.error().message();
    // The time must be written in UTC, with a "Z" and not a numeric offset.
    EXPECT_TRUE(written->Expires.ends_with("Z")) << written->Expires;
    auto expires = parseRFC3339(written->Expires);
    ASSERT_TRUE(expires) << written->Expires;
    EXPECT_EQ(expires->fraction.count(), 0);
    const std::int64_t at = expires->utc.time_since_epoch().count();
    // A day counts as 86400 seconds, so 30 days add 2592000. The highest value, 3650 * 86400 =
    // 315360000, still fits in an int.
    EXPECT_GE(at, before + days * 86400);
    EXPECT_LE(at, after + days * 86400);
  }
}

// The modification time of the file at `path`.
struct timespec modificationTime(const std::string& path) {
  // If stat fails the test is marked as failed, and the zeroed structure makes the returned time
  // 0.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// nginx tags a manifest with its modification time in whole seconds and its size: a manifest
// and its signature must never take the second of one they replace, nor of an earlier run's.
TEST(QorPublish, EachManifestTakesAWholeSecondLaterThanTheOnesBefore) {
  TempDir dir;
  writeTree(dir.file("files"), {{"a.pak", "abc"}});
  // The key lies beside "files" and not in it, since a key inside the root is refused.
  const std::string key = dir.file("release.pem");
  ASSERT_EQ(publish({"--new-key", key}).exitCode, 0);
  struct Case {
    std::string name;
    std::string out;
    std::function<void(const std::string& out)> before;
  };
  // UTIME_OMIT leaves the access time alone. The modification time becomes 100 seconds and 5
  // nanoseconds ahead, so the next manifest must be stamped at least 101 seconds after the moment
  // read here.
  const auto inFuture = [](const std::string& out) {
    // As a clock set ahead, or a copy that kept a later time, would leave it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 5}};
    // Manifest and signature are both moved ahead, because each of them is checked against later
    // stamps. A failed ASSERT only leaves this lambda, not the whole test.
    ASSERT_EQ(::utimensat(AT_FDCWD, out.c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (out + ".sig").c_str(), times, 0), 0);
  };
  // The order matters, as all cases share one folder and each builds on the runs before it: the
  // second and fourth replace what lies in "one", while the third replaces nothing and still has
  // to be later than the second.
  const std::vector<Case> cases = {
      {"first", "one/manifest.json", [](const std::string&) {}},
      {"over it at once", "one/manifest.json", [](const std::string&) {}},
      {"into another folder at once", "two/manifest.json", [](const std::string&) {}},
      {"over one stamped ahead of the clock", "one/manifest.json", inFuture},
  };
  // Holds the manifest's second from each earlier run. Comparing with the last entry is enough,
  // because each entry is later than the one before it.
  std::vector<std::int64_t> seconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file(c.out);
    fs::create_directories(fs::path(out).parent_path());
    c.before(out);
    // Read after the case has changed the stamps and before the run replaces the file; 0 stands
    // for no earlier manifest.
    const std::int64_t replaced = fs::exists(out) ? modificationTime(out).tv_sec : 0;
    Finished run =
        publish({"--root", dir.file("files"), "--version", "1", "--out", out, "--sign-key", key});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& file : {out, out + ".sig"}) {
      const struct timespec time = modificationTime(file);
      // The stamp must be a whole second, so that a tag built from whole seconds loses nothing of
      // it.
      EXPECT_EQ(time.tv_nsec, 0) << file;
      if (!seconds.empty()) {
        EXPECT_GT(time.tv_sec, seconds.back()) << file;
      }
      EXPECT_GT(time.tv_sec, replaced) << file;
    }
    // Added only after both files are checked, so the signature is compared with earlier runs and
    // may share the second of its own manifest.
    seconds.push_back(modificationTime(out).tv_sec);
  }
}

// Covers missing, repeated, unknown and stray arguments as well as values out of range; each must
// end with the usage text and exit code 2.
TEST(QorPublish, BadUsageExitsTwoWithTheUsage) {
  TempDir root;
  // 9007199254740992 is one above the highest release number, and 99999999999999999999 does not
  // even fit in 64 bits, so it must be refused and not wrap round to some accepted number. "1.5"
  // and "7d" begin with digits, so a parser that stopped at the first other character would
  // wrongly accept them.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--root", root.path()},
      {"--version", "1"},
      {"--root", root.path(), "--version"},
      {"--root", root.path(), "--version", ""},
      {"--root", root.path(), "--version", "1", "--bogus"},
      {"--root", root.path(), "--root", root.path(), "--version", "1"},
      {"--root", root.path(), "--version", "1", "stray"},
      {"--root", root.path(), "--version", "1", "--release", "0"},
      {"--root", root.path(), "--version", "1", "--release", "-3"},
      {"--root", root.path(), "--version", "1", "--release", "1.5"},
      {"--root", root.path(), "--version", "1", "--release", "9007199254740992"},
      {"--root", root.path(), "--version", "1", "--release", "99999999999999999999"},
      {"--root", root.path(), "--version", "1", "--expires", "0"},
      {"--root", root.path(), "--version", "1", "--expires", "3651"},
      {"--root", root.path(), "--version", "1", "--expires", "7d"},
  };
  for (const auto& args : cases) {
    Finished run = publish(args);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    // The usage text belongs on the error stream, so output redirected into a manifest file stays
    // empty.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: qor-publish"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qor::testing
