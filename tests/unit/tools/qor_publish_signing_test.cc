// qor-publish's release keys and signatures, run as a process on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "patcher/manifest.h"
#include "patcher/signature.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

// Runs qor-publish as a child process and checks its exit code, its output and the files it leaves
// when release keys are made and used. Each test works in its own temporary folder, makes a key
// with --new-key where it needs a usable one, and then publishes with --sign-key. Exit code 1
// stands for work that failed, such as a key that cannot be read, and 2 for a command line or key
// location that is refused.
Finished publish(std::vector<std::string> args) {
  args.insert(args.begin(), QOR_PUBLISH_PATH);
  return runTool(args);
}

// Gives the nine permission bits, or 0 when stat fails, so a missing file shows up as a mismatch
// with 0600 or 0644.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(QorPublishSigning, NewKeyIsOwnerOnlyPrintsItsPublicKeyAndIsNeverReplaced) {
  TempDir dir;
  const std::string key = dir.file("release.pem");
  const Finished made = publish({"--new-key", key});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string publicKey = lastLine(made.out);
  EXPECT_TRUE(patcher::ReleasePublicKey::parse(publicKey)) << made.out;
  EXPECT_EQ(modeOf(key), 0600u);
  // Kept to show that the refused second run leaves the key file the same byte for byte.
  const std::string pem = readBytes(key);

  const Finished again = publish({"--new-key", key});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  // This is the system's text for EEXIST, so the run must fail because the name is taken and not
  // for some other reason.
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
  EXPECT_EQ(readBytes(key), pem);
}

TEST(QorPublishSigning, SignsTheManifestsExactBytesBesideIt) {
  TempDir dir;
  const std::string key = dir.file("release.pem");
  const Finished made = publish({"--new-key", key});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto publicKey = *patcher::ReleasePublicKey::parse(lastLine(made.out));
  fs::create_directories(dir.file("files/data"));
  writeBytes(dir.file("files/data/a.pak"), "abc");

  // The manifest inside the published folder, twice: the second run finds the first one's
  // manifest and signature there and must leave both out.
  const std::string out = dir.file("files/manifest.json");
  // Nothing is cleaned up between the rounds, so round 2 starts with two more files in the root
  // than round 1 did.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Finished run =
        publish({"--root", dir.file("files"), "--version", "1.0", "--out", out, "--sign-key", key});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string manifest = readBytes(out);
    const std::string signature = readBytes(out + ".sig");
    // 64 bytes make 22 groups of three, the last one padded, so 22 * 4 = 88 characters, and the
    // line end makes 89.
    EXPECT_EQ(signature.size(), 89u) << "base64 of 64 bytes and a line end";
    // Both files are checked as read from disk, so the signature has to cover the manifest's final
    // bytes, not an earlier form of them.
    EXPECT_TRUE(publicKey.verify(manifest, signature));
    EXPECT_EQ(modeOf(out + ".sig"), 0644u) << "nginx's workers must read it";
    const auto listed = patcher::decodeManifest(manifest);
    ASSERT_TRUE(listed);
    // In round 2 a count of 3 would mean that manifest.json and manifest.json.sig had been listed
    // as client files.
    ASSERT_EQ(listed->Files.size(), 1u);
    EXPECT_EQ(listed->Files[0].Path, "data/a.pak");
  }
}

TEST(QorPublishSigning, AKeyThatCannotSignWritesNothing) {
  TempDir dir;
  fs::create_directories(dir.file("files"));
  writeBytes(dir.file("files/a.pak"), "abc");
  writeBytes(dir.file("bad.pem"), "not a key\n");
  // One key file exists but holds other text, the other does not exist; both must end in the same
  // kind of error.
  for (const std::string& key : {dir.file("bad.pem"), dir.file("missing.pem")}) {
    const Finished run = publish({"--root", dir.file("files"), "--version", "1", "--out",
                                  dir.file("manifest.json"), "--sign-key", key});
    EXPECT_EQ(run.exitCode, 1) << key;
    EXPECT_NE(run.err.find("signing key"), std::string::npos) << run.err;
    // A manifest without its signature would be half a release, so the key must prove usable
    // before either file is written.
    EXPECT_FALSE(fs::exists(dir.file("manifest.json"))) << key;
    EXPECT_FALSE(fs::exists(dir.file("manifest.json.sig"))) << key;
  }
}

// The private key must never be published: inside --root it would be listed and served.
TEST(QorPublishSigning, RefusesAKeyInsideTheRootBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::string key;  // relative to the test's folder
    std::string root;
  };
  // The last two cases reach one folder by two names: "link/release.pem" does not start with
  // "rel/files", so comparing the paths as text would miss that the key is inside.
  const std::vector<Case> cases = {
      {"at the top", "rel/files/release.pem", "rel/files"},
      {"deeper", "rel/files/keys/release.pem", "rel/files"},
      {"the root named through a link", "rel/files/release.pem", "link"},
      {"the key named through a link", "link/release.pem", "rel/files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.file("rel/files/keys"));
    // The link has to exist before the key is made, because the last case writes the key through
    // it.
    fs::create_directory_symlink(dir.file("rel/files"), dir.file("link"));
    writeBytes(dir.file("rel/files/a.pak"), "abc");
    // Making a key in this place succeeds; it is publishing with it that is refused.
    const Finished made = publish({"--new-key", dir.file(c.key)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string out = dir.file("rel/manifest.json");
    const Finished run = publish({"--root", dir.file(c.root), "--version", "1", "--out", out,
                                  "--sign-key", dir.file(c.key)});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("lies inside --root"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".sig"));
  }
}

TEST(QorPublishSigning, WarnsOfAKeyOthersMayRead) {
  TempDir dir;
  const std::string key = dir.file("release.pem");
  ASSERT_EQ(publish({"--new-key", key}).exitCode, 0);
  fs::create_directories(dir.file("files"));
  writeBytes(dir.file("files/a.pak"), "abc");
  // 0600 and 0400 must stay quiet, the other three must warn, and all five must still sign.
  for (const unsigned mode : {0600u, 0400u, 0640u, 0604u, 0644u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    const Finished run = publish({"--root", dir.file("files"), "--version", "1", "--out",
                                  dir.file("manifest.json"), "--sign-key", key});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    char octal[8];
    // Four octal digits and the terminator take 5 of the 8 bytes; 0640 becomes "0640", to be found
    // in the message as "(mode 0640)".
    std::snprintf(octal, sizeof octal, "%04o", mode);
    const bool warned = run.err.find("warning: the signing key") != std::string::npos &&
                        run.err.find(std::string("(mode ") + octal + ")") != std::string::npos;
    // 0044 holds the read bits of group and others: 0640 & 0044 is 0040 and warns, while 0400 &
    // 0044 is 0 and does not.
    EXPECT_EQ(warned, (mode & 0044u) != 0) << run.err;
    EXPECT_TRUE(fs::exists(dir.file("manifest.json.sig")));
  }
}

TEST(QorPublishSigning, BadUsageExitsTwo) {
  TempDir dir;
  // A signature needs a manifest file to lie beside, and --new-key stands alone, once, with a
  // value that is not empty.
  const std::vector<std::vector<std::string>> cases = {
      {"--root", dir.path(), "--version", "1", "--sign-key", dir.file("k.pem")},  // no --out
      {"--new-key", dir.file("k.pem"), "--root", dir.path()},
      {"--new-key", dir.file("k.pem"), "--new-key", dir.file("l.pem")},
      {"--new-key"},
      {"--new-key", ""},
  };
  for (const auto& args : cases) {
    const Finished run = publish(args);
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage: qor-publish"), std::string::npos) << run.err;
    // Three of the cases name k.pem, and none may create it: the whole command line is judged
    // before a key is made.
    EXPECT_FALSE(fs::exists(dir.file("k.pem")));
  }
}

}  // namespace
}  // namespace qor::testing
