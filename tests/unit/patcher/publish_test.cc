/*
 * Builds small client folders on disk, runs publishFolder over them, and compares the manifest or
 * the error text with values worked out by hand. Expected digests come from hashing the same bytes
 * in memory, so the publishing code is checked against a separate path through the data. Tests on
 * what is listed use whole folders of names. Tests on failures swap the shared open function in
 * fileOps or return errors from the callbacks. The later tests follow the callbacks in the order
 * they run: the listing check first, then hashing with progress and chunk lists.
 */
#include "patcher/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

#include "base/sha256.h"
#include "patcher/chunker.h"
#include "patcher/file_ops.h"
#include "support/noise.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::noise;
using testing::TempDir;

// Hashes the bytes in memory and returns them as hex text, the form File::SHA256 holds, so the two
// can be compared as strings.
std::string digestOf(const std::string& content) {
  const auto d = sha256(content);
  return toHex(d.data(), d.size());
}

// Writes `content` at the "/"-separated `path` under `root`, creating its folders.
void put(const TempDir& root, const std::string& path, const std::string& content = "x") {
  // The path must be relative: joining an absolute one with std::filesystem would drop the root
  // and write outside the temporary folder.
  const std::filesystem::path local = std::filesystem::path(root.path()) / path;
  // For a file at the top level the parent is the root itself, which already exists, and
  // create_directories accepts that.
  std::filesystem::create_directories(local.parent_path());
  testing::writeBytes(local.string(), content);
}

// Keeps the manifest's own order, so comparing the result with a vector also checks the sorting.
std::vector<std::string> pathsOf(const Manifest& manifest) {
  std::vector<std::string> out;
  for (const File& f : manifest.Files) out.push_back(f.Path);
  return out;
}

// One line per entry, so a mismatch shows which entry differs and how.
std::vector<std::string> entriesOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) {
    // A kept file of one byte reads as its path, "1", its digest and "keep", separated by spaces;
    // an unkept one ends at the digest.
    out.push_back(f.Path + " " + std::to_string(f.Size) + " " + f.SHA256 + (f.Keep ? " keep" : ""));
  }
  return out;
}

TEST(PublishFolder, ListsEveryFileInByteOrderWithItsSizeAndDigest) {
  TempDir root;
  // More than one read buffer, so the digest covers every chunk.
  std::string big(1'000'003, '\0');
  // The i / 251 term shifts the pattern so that neighbouring 256-byte rows differ: byte 0 is 0,
  // while byte 256 is 1792 + 1, whose low byte is 1. Without it the rows would all be equal, and a
  // read that skipped or swapped whole rows could go unnoticed in the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::map<std::string, std::string> contents = {
      {"b.txt", "lower"},    {"C.txt", "upper"},     {"a-b", "dash"},
      {"a/b", "nested"},     {"a0", "digit"},        {"ção.dat", "accented"},
      {"data/big.bin", big}, {"data/empty.dat", ""}, {"dir with space/x#1", "odd"},
  };
  for (const auto& [path, content] : contents) put(root, path, content);
  // Folders without files add nothing to the manifest, so this one is absent from the expected
  // entries.
  std::filesystem::create_directories(root.file("empty-folder/inner"));

  // Bytes, not letters: upper case first, "-" before "/" before digits, UTF-8 after ASCII.
  // ("B.txt" beside "b.txt" would be one file on Windows: refused, see below.)
  const std::vector<std::string> order = {
      "C.txt",  "a-b", "a/b", "a0", "b.txt", "data/big.bin", "data/empty.dat", "dir with space/x#1",
      "ção.dat"};
  std::vector<File> expected;
  // The sizes and digests are looked up by path, and at() throws if a name in the order list has
  // no content above.
  for (const std::string& path : order) {
    const std::string& content = contents.at(path);
    expected.push_back(
        File{path, static_cast<std::int64_t>(content.size()), digestOf(content), false});
  }

  // The same entries in the same order are expected whatever the number of workers, and 0 must be
  // accepted as a setting too.
  for (const int workers : {1, 4, 0}) {
    auto manifest = publishFolder(root.path(), "2.1.0", {.workers = workers});
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->Version, "2.1.0");
    EXPECT_EQ(entriesOf(manifest->Files), entriesOf(expected)) << "workers " << workers;
  }
}

TEST(PublishFolder, ManyFilesHashedInParallelLandInTheirOwnEntries) {
  TempDir root;
  std::vector<File> expected;
  for (int i = 0; i < 300; ++i) {
    // Starting at 1000 gives every name four digits, so byte order equals number order and the
    // expected entries can be built in loop order.
    const std::string path = "data/" + std::to_string(1000 + i) + ".pak";
    // Since 37 is odd, i * 37 % 4096 differs for each of the 300 files: 0 gives an empty file, 1
    // gives 37 bytes, 111 gives 4107 - 4096 = 11. A size or digest stored in another file's entry
    // therefore shows up as a mismatch.
    const std::string content(static_cast<std::size_t>(i * 37 % 4096), static_cast<char>(i));
    put(root, path, content);
    expected.push_back(
        File{path, static_cast<std::int64_t>(content.size()), digestOf(content), false});
  }
  auto manifest = publishFolder(root.path(), "v", {.workers = 8});
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(entriesOf(manifest->Files), entriesOf(expected));
}

TEST(PublishFolder, LeavesOutTheLaunchersStateAndLeftovers) {
  struct Case {
    const char* path;
    bool listed;
  };
  // The pairs mark where each rule ends. The userdata folder and the launcher's side files count
  // only at the top level, ".qorpart" only at the end of a name and ".qorwrite-" only at its
  // start, but these last two in subfolders as well. So "data/a.qorpart.bak" stays listed while
  // "data/a.pak.qorpart" does not.
  const Case cases[] = {
      {"userdata/patch-index.json", false},
      {"userdata/install.pending", false},
      {"data/userdata/map.dat", true},  // only the client folder's own state folder
      {"QorLauncher.log", false},
      {"QorLauncher.dev.json", false},
      {"QorLauncher.old", false},
      {"QorLauncher.new", false},
      {"QorLauncher", true},  // the launcher itself is published for the self-update
      {"data/QorLauncher.log", true},
      {"Veyl.exe.qorpart", false},
      {"data/a.pak.qorpart", false},
      {"data/a.qorpart.bak", true},
      {".qorwrite-8f3a", false},
      {"data/.qorwrite-1", false},
      {"data/x.qorwrite-1", true},
  };
  TempDir root;
  std::set<std::string> expected;
  for (const Case& c : cases) {
    put(root, c.path);
    if (c.listed) expected.insert(c.path);
  }
  // Left out by their names alone: what the launcher leaves behind is not the operator's to fix.
  std::filesystem::create_symlink("/nowhere", root.file("data/stale.qorpart"));
  auto manifest = publishFolder(root.path(), "v", {.workers = 2});
  ASSERT_TRUE(manifest) << manifest.error().message();
  const std::vector<std::string> listed = pathsOf(*manifest);
  // Compared as sets because the cases above are grouped by rule, not sorted.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
}

TEST(PublishFolder, LeavesOutTheGivenFilesUnderAnyOfTheirNames) {
  TempDir root, elsewhere;
  // "manifest.json.tmp-…": what a run that crashed while writing the manifest left behind.
  for (const char* path :
       {"a.pak", "manifest.json", "manifest.json.tmp-41-0", "data/b.pak", "data/c.pak"}) {
    put(root, path);
  }
  // The manifest about to be written (not there yet), named through a detour.
  const std::string pending = root.path() + "/data/../next.json";
  // Both names now lead to one file, so giving the outside name must drop data/b.pak from the
  // listing. Hard links cannot cross file systems, so the two temporary folders have to share one.
  std::filesystem::create_hard_link(root.file("data/b.pak"), elsewhere.file("b-again"));
  put(elsewhere, "c.pak");  // the same name as a listed file, but another file

  // Files are matched by identity rather than by base name, which is why elsewhere's c.pak removes
  // nothing. A path that does not exist yet, such as next.json, must not be an error.
  auto manifest = publishFolder(root.path(), "v",
                                {.leaveOut = {root.file("manifest.json"), pending,
                                              elsewhere.file("b-again"), elsewhere.file("c.pak")},
                                 .workers = 2});
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The ".tmp-41-0" file is gone as well, although only manifest.json itself was given.
  EXPECT_EQ(pathsOf(*manifest), (std::vector<std::string>{"a.pak", "data/c.pak"}));
}

TEST(PublishFolder, MarksKeepPathsAndRefusesOnesThatAreNotListed) {
  TempDir root;
  put(root, "Server.ini");
  put(root, "ZKR_Launcher.ini");
  put(root, "data/a.pak");
  put(root, "userdata/patch-index.json");

  // The keep paths are given in reverse order on purpose: the marks land on entries that stay in
  // manifest order.
  auto manifest =
      publishFolder(root.path(), "v", {.keep = {"ZKR_Launcher.ini", "Server.ini"}, .workers = 2});
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<std::string> kept;
  for (const File& f : manifest->Files) {
    if (f.Keep) kept.push_back(f.Path);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"Server.ini", "ZKR_Launcher.ini"}));

  // Four ways to miss: no such file, a folder, a file the listing leaves out, and a listed file
  // spelled differently. The last shows that a keep path must equal the manifest path exactly.
  for (const char* missing : {"missing.ini", "data", "userdata/patch-index.json", "./Server.ini"}) {
    auto refused = publishFolder(root.path(), "v", {.keep = {missing}, .workers = 2});
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error().message(),
              std::string("publish: keep path \"") + missing + "\" is not in the folder");
  }
  // Every bad keep path gets its own line, in the order given; sorted order would put "data"
  // first.
  auto both = publishFolder(root.path(), "v", {.keep = {"missing.ini", "data"}, .workers = 2});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "publish: keep path \"missing.ini\" is not in the folder\n"
            "publish: keep path \"data\" is not in the folder");
}

TEST(PublishFolder, RefusesEntriesItCannotPublishNamingThem) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* message;
  };
  // Messages are compared whole. The raw literals hold the escapes as printed: a backslash in a
  // name appears doubled, and a byte that is not UTF-8 appears as lower-case hex. The bytes ED A0
  // 80 would encode U+D800, a surrogate, which UTF-8 forbids even though the bit pattern looks
  // well formed.
  const Case cases[] = {
      {"symlink to a file",
       [](const TempDir& r) {
         put(r, "data/a.pak");
         // A link's target is resolved from the link's own folder, so this one points at the real
         // data/a.pak and is refused for being a link, not for being broken.
         std::filesystem::create_symlink("a.pak", r.file("data/link"));
       },
       R"(publish: "data/link" is a symbolic link)"},
      {"symlink to a folder",
       [](const TempDir& r) {
         put(r, "data/a.pak");
         // Following this link would list data/a.pak a second time as more/a.pak.
         std::filesystem::create_directory_symlink("data", r.file("more"));
       },
       R"(publish: "more" is a symbolic link)"},
      {"dangling symlink",
       [](const TempDir& r) { std::filesystem::create_symlink("/nowhere", r.file("gone")); },
       R"(publish: "gone" is a symbolic link)"},
      {"named pipe", [](const TempDir& r) { ASSERT_EQ(::mkfifo(r.file("pipe").c_str(), 0644), 0); },
       R"(publish: "pipe" is not a regular file)"},
      {"colon", [](const TempDir& r) { put(r, "data/a:b"); },
       R"(publish: patcher: unsafe path "data/a:b")"},
      {"backslash", [](const TempDir& r) { put(r, "a\\b"); },
       R"(publish: patcher: unsafe path "a\\b")"},
      {"not UTF-8", [](const TempDir& r) { put(r, "data/m\xE1pa.dat"); },
       R"(publish: "data/m\xe1pa.dat" is not a valid UTF-8 name)"},
      {"UTF-8 surrogate", [](const TempDir& r) { put(r, "\xED\xA0\x80"); },
       R"(publish: "\xed\xa0\x80" is not a valid UTF-8 name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps the message down to the single entry under test.
    TempDir root;
    c.make(root);
    auto manifest = publishFolder(root.path(), "v", {.workers = 2});
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message(), c.message);
  }
}

TEST(PublishFolder, NamesEveryEntryItCannotPublishAtOnce) {
  TempDir root;
  put(root, "a:1");
  put(root, "data/b:2");
  put(root, "data/fine.pak");
  std::filesystem::create_symlink("fine.pak", root.file("data/link"));
  auto manifest = publishFolder(root.path(), "v", {.keep = {"missing.ini"}, .workers = 2});
  ASSERT_FALSE(manifest);
  // The lines are collected in a set because the order in which the walk meets the entries is not
  // part of what is checked here.
  std::set<std::string> lines;
  std::istringstream message(manifest.error().message());
  for (std::string line; std::getline(message, line);) lines.insert(line);
  // The keep path is only checked against a folder listed in full.
  EXPECT_EQ(lines, (std::set<std::string>{R"(publish: patcher: unsafe path "a:1")",
                                          R"(publish: patcher: unsafe path "data/b:2")",
                                          R"(publish: "data/link" is a symbolic link)"}));
}

// A release installs on every system: names Windows cannot store are refused on Linux too.
TEST(PublishFolder, RefusesNamesWindowsCannotStore) {
  TempDir root;
  // These differ in case in both the folder and the file name, so the comparison has to cover the
  // whole path. The temporary folder must be on a case-sensitive file system, or the second write
  // would replace the first and leave no clash.
  put(root, "Data/a.pak");
  put(root, "data/A.pak");
  // Windows reserves COM1 even when an extension follows it.
  put(root, "logs/COM1.txt");
  put(root, "data/ok.pak");
  auto manifest = publishFolder(root.path(), "v", {.workers = 2});
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(),
            "publish: \"Data/a.pak\" and \"data/A.pak\" are one file on Windows, which ignores "
            "case\n"
            "publish: \"logs/COM1.txt\" cannot be stored on Windows: a reserved device name");
}

TEST(PublishFolder, FailsOnAMissingRoot) {
  TempDir parent;
  auto manifest = publishFolder(parent.file("absent"), "v", {.workers = 2});
  ASSERT_FALSE(manifest);
  // Checks the kind of error rather than its text, so wording added around it does not matter.
  EXPECT_TRUE(is(manifest.error(), kNotExist)) << manifest.error().message();
}

TEST(PublishFolder, AFileThatCannotBeReadFailsThePublication) {
  TempDir root;
  for (int i = 0; i < 50; ++i) put(root, "data/" + std::to_string(i) + ".pak", "content");
  // A copy of the real function, needed both to serve the other files and to put things back
  // afterwards.
  const auto saved = fileOps().openForRead;
  const std::string broken = root.file("data/17.pak");
  // Workers may call this from several threads at once, so it only reads what it captures.
  fileOps().openForRead = [&](const std::string& path) -> Result<qor::File> {
    if (path == broken) return fail(Error::fromErrno("open " + path, EIO));
    return saved(path);
  };
  auto manifest = publishFolder(root.path(), "v", {.workers = 4});
  // Restored before the assertions, since a failed ASSERT returns at once. The replacement refers
  // to locals of this test and must not outlive it.
  fileOps().openForRead = saved;
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "publish: open " + broken + ": " + std::strerror(EIO));
}

TEST(PublishFolder, AFileThatChangesWhileItIsHashedFailsThePublication) {
  TempDir root;
  put(root, "data/a.pak", "content");
  put(root, "data/b.pak", "content");
  // A file that yields other bytes than the length it shows, as one appended to while it is read
  // does: the kernel's own files show a length of 0 and then hold text.
  const auto saved = fileOps().openForRead;
  const std::string growing = root.file("data/b.pak");
  // Only the open is redirected: the walk still sees the real 7-byte b.pak. The other file opens
  // normally, so the error can name b.pak alone.
  fileOps().openForRead = [&](const std::string& path) {
    return saved(path == growing ? "/proc/self/status" : path);
  };
  auto manifest = publishFolder(root.path(), "v", {.workers = 2});
  fileOps().openForRead = saved;
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(),
            R"(publish: "data/b.pak" changed while it was being hashed)");
}

TEST(PublishFolder, ReportsEachHashedFileOnceAndOneAtATime) {
  TempDir root;
  constexpr std::size_t kFiles = 40;
  for (std::size_t i = 0; i < kFiles; ++i) put(root, "data/" + std::to_string(i) + ".pak");
  std::vector<std::size_t> reported;
  std::atomic<int> inside{0};
  bool overlapped = false;
  const PublishProgress onHashed = [&](std::size_t done, std::size_t total) {
    // fetch_add returns the earlier value, so anything but 0 means another call was still running.
    // The vector and the flag have no lock of their own and rely on the very rule being tested.
    if (inside.fetch_add(1) != 0) overlapped = true;
    reported.push_back(done);
    EXPECT_EQ(total, kFiles);
    inside.fetch_sub(1);
  };
  auto manifest = publishFolder(root.path(), "v", {.workers = 4, .onHashed = onHashed});
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<std::size_t> expected(kFiles);
  // The count includes the file just finished, so it runs from 1 to 40 without gaps or repeats.
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(reported, expected);
  EXPECT_FALSE(overlapped);
}

TEST(PublishFolder, HandsOverTheChunkListOfEveryLargeFileOnly) {
  TempDir root;
  // The sizes sit around the limit: exactly at it a list is made, one byte below none is.
  const std::int64_t large = kChunkListMinFileSize;
  const std::map<std::string, std::string> files = {
      {"a.pak", noise(static_cast<std::size_t>(large) + 12345, 1)},
      {"b.pak", noise(static_cast<std::size_t>(large), 2)},
      {"c.pak", noise(static_cast<std::size_t>(large) - 1, 3)},
      {"d/e f%.pak", noise(static_cast<std::size_t>(large) + 1, 4)},
      {"small", "x"},
  };
  for (const auto& [path, content] : files) put(root, path, content);
  std::mutex mu;
  std::map<std::string, ChunkList> lists;
  const ChunkListSink onChunkList = [&](const std::string& path, const ChunkList& list) -> Status {
    // Locked because the sink may be called from several workers; unlike progress calls, nothing
    // here requires them to come one at a time. A failed emplace means a path was handed over
    // twice.
    std::lock_guard lock(mu);
    EXPECT_TRUE(lists.emplace(path, list).second) << path;
    return {};
  };
  auto manifest = publishFolder(root.path(), "v", {.workers = 3, .onChunkList = onChunkList});
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::vector<std::string> listed;
  for (const auto& [path, list] : lists) listed.push_back(path);
  EXPECT_EQ(listed, (std::vector<std::string>{"a.pak", "b.pak", "d/e f%.pak"}));
  for (const File& file : manifest->Files) {
    if (!lists.contains(file.Path)) continue;
    const ChunkList& list = lists.at(file.Path);
    EXPECT_EQ(list.Size, file.Size);
    EXPECT_EQ(list.SHA256, file.SHA256);
    EXPECT_EQ(file.SHA256, digestOf(files.at(file.Path)));
    // Chunks the file on disk again, separately from publishing, so the boundaries and digests
    // handed to the sink are compared with a second run.
    auto chunks = chunkFile(root.file(file.Path));
    ASSERT_TRUE(chunks) << chunks.error().message();
    EXPECT_EQ(list.Chunks, *chunks) << file.Path;
    EXPECT_EQ(decodeChunkList(encodeChunkList(list)), list);
  }
}

TEST(PublishFolder, AChunkListThatCannotBeTakenFailsThePublication) {
  TempDir root;
  // Exactly the smallest size that gets a chunk list, so the sink is sure to be asked.
  put(root, "big.pak", noise(static_cast<std::size_t>(kChunkListMinFileSize), 5));
  const Error full("disk full");
  const ChunkListSink refuse = [&](const std::string&, const ChunkList&) -> Status {
    return fail(full);
  };
  auto manifest = publishFolder(root.path(), "v", {.onChunkList = refuse});
  ASSERT_FALSE(manifest);
  // The sink's own error must still be recognisable in the result, whatever text is put around it.
  EXPECT_TRUE(is(manifest.error(), full)) << manifest.error().message();
}

// The check sees the listed files before any is read; what it refuses stops the publishing, and a
// file whose size it saw is hashed at that size or not at all (it decided the chunk lists).
TEST(PublishFolder, ChecksTheListedFilesBeforeAnyIsHashed) {
  const std::string big = noise(static_cast<std::size_t>(kChunkListMinFileSize), 6);
  struct Case {
    std::string name;
    std::function<Status(const TempDir& root)> check;
    std::string error;  // empty: published
  };
  const Error refused("refused");
  const std::vector<Case> cases = {
      {"taken", [](const TempDir&) -> Status { return {}; }, ""},
      {"refused", [&](const TempDir&) -> Status { return fail(refused); }, "refused"},
      {"a file grows past the size after it was listed",
       [](const TempDir& root) -> Status {
         // Runs between listing and hashing. The file was listed at 5 bytes, too small for a chunk
         // list, and now has the size that needs one, so publishing it would leave the list out.
         testing::writeBytes(root.file("b.ini"), noise(kChunkListMinFileSize, 7));
         return {};
       },
       R"("b.ini" changed while it was being hashed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    put(root, "a/big.pak", big);
    put(root, "b.ini", "small");
    put(root, "c.ini", "kept");
    std::vector<std::string> seen;
    std::size_t hashed = 0;
    std::set<std::string> chunked;
    // Designated initialisers must follow the order in which the fields are declared, so a new
    // option has to be added at its proper place.
    PublishOptions options{.keep = {"c.ini"},
                           .onHashed = [&](std::size_t, std::size_t) { ++hashed; },
                           .onChunkList = [&](const std::string& path, const ChunkList&) -> Status {
                             chunked.insert(path);
                             return {};
                           },
                           .onListed = [&](const std::vector<File>& files) -> Status {
                             EXPECT_EQ(hashed, 0u);
                             for (const File& f : files) {
                               // The keep marks are already set at this point but the digests are
                               // not; a digest filled in early would add " digest" and fail the
                               // comparison below.
                               seen.push_back(f.Path + " " + std::to_string(f.Size) +
                                              (f.Keep ? " keep" : "") +
                                              (f.SHA256.empty() ? "" : " digest"));
                             }
                             return c.check(root);
                           }};
    auto manifest = publishFolder(root.path(), "v", options);
    // Holds for the failing cases too, since the check runs in each. A second call would append
    // the entries again, so this also proves it ran once.
    EXPECT_EQ(seen, (std::vector<std::string>{"a/big.pak " + std::to_string(big.size()), "b.ini 5",
                                              "c.ini 4 keep"}));
    if (c.error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error().message();
      EXPECT_EQ(manifest->Files[0].SHA256, digestOf(big));
      EXPECT_EQ(chunked, std::set<std::string>{"a/big.pak"});
      continue;
    }
    ASSERT_FALSE(manifest);
    // Searches for the text instead of comparing it whole, so a prefix on the message is allowed.
    EXPECT_NE(manifest.error().message().find(c.error), std::string::npos)
        << manifest.error().message();
    // Whether big.pak was already chunked when b.ini failed depends on timing, so only b.ini is
    // checked here.
    EXPECT_FALSE(chunked.contains("b.ini"));
    // A refusal comes before any work, so neither progress nor chunk lists may have been reported.
    if (c.name == "refused") {
      EXPECT_TRUE(is(manifest.error(), refused));
      EXPECT_EQ(hashed, 0u);
      EXPECT_TRUE(chunked.empty());
    }
  }
}

}  // namespace
}  // namespace qor::patcher
