#include "patcher/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "patcher/errors.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// A fresh signing key in its own folder, and its public half.
struct KeyPair {
  TempDir dir;
  std::string privatePath = dir.file("release.pem");
  std::string publicKey;

  KeyPair() {
    auto made = createSigningKey(privatePath);
    if (!made) throw std::runtime_error(made.error().message());
    publicKey = *made;
  }

  ReleasePublicKey key() const { return *ReleasePublicKey::parse(publicKey); }
};

std::string signedBy(const KeyPair& pair, std::string_view message) {
  auto signature = signWithKeyFile(pair.privatePath, message);
  if (!signature) throw std::runtime_error(signature.error().message());
  return *signature;
}

TEST(SigningKey, IsOwnerOnlyPemAndNeverReplaced) {
  KeyPair pair;
  struct stat info {};
  ASSERT_EQ(::stat(pair.privatePath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string pem = readBytes(pair.privatePath);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(pair.publicKey.size(), 44u) << "base64 of 32 bytes";

  auto again = createSigningKey(pair.privatePath);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("File exists"), std::string::npos)
      << again.error().message();
  EXPECT_EQ(readBytes(pair.privatePath), pem) << "the key must be left as it was";

  writeBytes(pair.dir.file("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  EXPECT_FALSE(signWithKeyFile(pair.dir.file("not-a-key.pem"), "x"));
  EXPECT_FALSE(signWithKeyFile(pair.dir.file("missing.pem"), "x"));
}

TEST(ReleaseSignature, ConfirmsOnlyTheKeysSignatureOfTheExactBytes) {
  KeyPair pair;
  KeyPair other;
  const std::string manifest = R"({"version":"1","files":[]})"
                               "\n";
  const std::string good = signedBy(pair, manifest);
  ASSERT_EQ(good.size(), 88u) << "base64 of 64 bytes";
  std::string flippedSignature = *decodeBase64(good);
  flippedSignature[10] = static_cast<char>(flippedSignature[10] ^ 1);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    bool confirmed;
  };
  const Case cases[] = {
      {"good", manifest, good, true},
      {"good with a line end", manifest, good + "\n", true},
      {"manifest changed by one byte",
       R"({"version":"2","files":[]})"
       "\n",
       good, false},
      {"manifest without its line end", manifest.substr(0, manifest.size() - 1), good, false},
      {"signature changed by one bit", manifest, encodeBase64(flippedSignature), false},
      {"another key's signature", manifest, signedBy(other, manifest), false},
      {"empty signature", manifest, "", false},
      {"not base64", manifest, std::string(88, '*'), false},
      {"too short", manifest, good.substr(0, 84), false},
  };
  for (const Case& c : cases) {
    const Status checked = pair.key().verify(c.message, c.signature);
    EXPECT_EQ(bool(checked), c.confirmed) << c.name;
    if (!checked) {
      EXPECT_TRUE(is(checked.error(), ErrSignatureMismatch)) << c.name;
    }
  }
}

TEST(ReleasePublicKey, ParsesBase64Of32BytesOnly) {
  KeyPair pair;
  EXPECT_TRUE(ReleasePublicKey::parse(pair.publicKey));
  const std::string bad[] = {
      "",
      pair.publicKey.substr(0, 40),         // 30 bytes
      pair.publicKey + "AAAA",              // 35 bytes
      " " + pair.publicKey,                 // a blank
      pair.publicKey.substr(0, 43) + "!",   // outside the alphabet
      encodeBase64(std::string(64, 'k')),   // a signature's length
      pair.publicKey.substr(0, 42) + "==",  // 31 bytes
  };
  for (const std::string& text : bad) EXPECT_FALSE(ReleasePublicKey::parse(text)) << text;
}

TEST(FailureCode, AnUntrustedManifestIsUntrusted) {
  EXPECT_STREQ(failureCode(errorf("%w: %w", ErrUntrusted, ErrSignatureMismatch)), "untrusted");
  EXPECT_STREQ(failureCode(errorf("%w: signature: 404 Not Found", ErrUntrusted)), "untrusted");
}

}  // namespace
}  // namespace qor::patcher
