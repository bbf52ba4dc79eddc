// The tools' release signing, whichever library does it (OpenSSL on Linux, libgcrypt on Windows):
// the published Ed25519 vectors signed from the PEM key files OpenSSL writes, and a new key that
// signs what its public half confirms.
#include <gtest/gtest.h>

#include <string>

#include "patcher/signature.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// An Ed25519 private key as `openssl genpkey` writes it: PKCS #8 around the 32-byte seed.
std::string pemOfSeed(std::string_view seedHex) {
  const std::string der = fromHex("302e020100300506032b657004220420") + fromHex(seedHex);
  return "-----BEGIN PRIVATE KEY-----\n" + encodeBase64(der) + "\n-----END PRIVATE KEY-----\n";
}

TEST(ReleaseSigning, SignsThePublishedVectorsFromPemKeyFiles) {
  // RFC 8032, section 7.1, tests 1 to 3: the seed, the message, the signature.
  const struct {
    const char* seed;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  TempDir dir;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.seed);
    const std::string path = dir.file(std::string(v.seed).substr(0, 8) + ".pem");
    testing::writeBytes(path, pemOfSeed(v.seed));
    auto signature = signWithKeyFile(path, fromHex(v.message));
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(*signature, encodeBase64(fromHex(v.signature)));
  }

  const std::string notAKey = dir.file("not-a-key.pem");
  testing::writeBytes(notAKey, "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n");
  auto refused = signWithKeyFile(notAKey, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "signing key: " + notAKey + " holds no Ed25519 private key in PEM");
}

TEST(ReleaseSigning, ANewKeySignsWhatItsPublicHalfConfirmsAndReplacesNothing) {
  TempDir dir;
  const std::string path = dir.file("release.pem");
  auto publicKey = createSigningKey(path);
  ASSERT_TRUE(publicKey) << publicKey.error().message();
  auto key = ReleasePublicKey::parse(*publicKey);
  ASSERT_TRUE(key) << key.error().message();

  const std::string manifest = R"({"version":"1.0","files":[]})";
  auto signature = signWithKeyFile(path, manifest);
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_TRUE(key->verify(manifest, *signature));
  EXPECT_FALSE(key->verify(manifest + " ", *signature));

  const std::string before = testing::readBytes(path);
  EXPECT_FALSE(createSigningKey(path)) << "an existing key file is never replaced";
  EXPECT_EQ(testing::readBytes(path), before);
}

}  // namespace
}  // namespace qor::patcher
