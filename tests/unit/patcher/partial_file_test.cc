// The partial file as the whole download and the delta both use it, on every system: opened
// never through a link or a second name, resumed only for the digest it was started for, cut
// back, and renamed onto a destination that may be held open.
#include "patcher/partial_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/path.h"
#include "base/sha256.h"
#include "patcher/errors.h"
#include "support/hold_open.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::fsPath;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// A client folder with an accented name, as a player's may be.
struct Client {
  TempDir dir;
  std::string root = dir.file("Jogos/Veyl Online ção");
  Client() { (void)makeDirs(root + "/mapas"); }
  std::string path(const std::string& name) const {
    std::string full = root;
    full += '/';
    full += name;
    return full;
  }
};

TEST(PartialFile, ResumesOnlyForTheDigestItWasStartedFor) {
  Client client;
  const std::string partial = client.path("mapas/ação.pak.qorpart");
  bool recorded = false;
  {
    auto file = openPartial(partial, kDigestA);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("kept bytes"));
    recorded = file->readRecord(kPartialDigestRecord, 65) == kDigestA;
  }
  {
    auto again = openPartial(partial, kDigestA);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size().value(), 10) << "the same file's bytes are resumed";
  }
  auto other = openPartial(partial, kDigestB);
  ASSERT_TRUE(other);
  // Without a record (a file system that keeps none) the bytes are resumed and the final
  // digest judges them; with one, no byte of another release is kept.
  EXPECT_EQ(other->size().value(), recorded ? 0 : 10);
}

TEST(PartialFile, ASecondNameIsNeverWrittenThrough) {
  Client client;
  const std::string partial = client.path("lição.txt.qorpart");
  writeBytes(client.path("copy elsewhere"), "player's bytes");
  ASSERT_TRUE(linkFile(client.path("copy elsewhere"), partial));
  auto file = openPartial(partial, kDigestA);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size().value(), 0) << "a new file took the name";
  ASSERT_TRUE(file->write("new"));
  EXPECT_EQ(readBytes(client.path("copy elsewhere")), "player's bytes");
  EXPECT_EQ(statPath(partial)->links, 1u);
}

TEST(PartialFile, CutsBackHashesItsPrefixAndWritesOnFromThere) {
  Client client;
  const std::string partial = client.path("mapas/ação.pak.qorpart");
  auto file = openPartial(partial, kDigestA);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("0123456789"));
  ASSERT_TRUE(cutTo(*file, 4));
  ASSERT_TRUE(file->write("ab"));
  EXPECT_EQ(readBytes(partial), "0123ab");

  Sha256 hasher;
  ASSERT_TRUE(hashPrefix(*file, 4, hasher, partial));
  EXPECT_EQ(hasher.hexDigest(), [] {
    Sha256 expected;
    expected.update("0123");
    return expected.hexDigest();
  }());
  Sha256 more;
  auto shorter = hashPrefix(*file, 7, more, partial);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "read " + partial + ": file shorter than 7 bytes");
}

// A file the running game holds open cannot be replaced: after the retries it is in use, and the
// verified copy waits beside it for the next run.
TEST(PartialFile, ADestinationHeldOpenIsInUse) {
  Client client;
  const std::string dest = client.path("mapas/ação.pak");
  writeBytes(dest, "old");
  writeBytes(dest + std::string(kPartialSuffix), "new");
  auto hold = testing::holdExclusively(dest);
  if (!hold) GTEST_SKIP() << "no mandatory sharing on this system: a rename always replaces";
  auto replaced = replace(dest + std::string(kPartialSuffix), dest);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(is(replaced.error(), ErrFileInUse)) << replaced.error().message();
  hold.reset();
  EXPECT_EQ(readBytes(dest), "old");
  EXPECT_EQ(readBytes(dest + std::string(kPartialSuffix)), "new");
  ASSERT_TRUE(replace(dest + std::string(kPartialSuffix), dest));
  EXPECT_EQ(readBytes(dest), "new");
}

}  // namespace
}  // namespace qor::patcher
