// Release signatures checked against published Ed25519 test vectors, and the base64 they travel
// in: what every build's verification (whichever library does it) must agree on. No signing here,
// which only the tools do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/signature.h"

namespace qor::patcher {
namespace {

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* publicKey;
  const char* message;
  const char* signature;
};
constexpr Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(ReleaseSignature, ConfirmsPublishedVectorsAndNothingNearThem) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.publicKey);
    auto key = ReleasePublicKey::parse(encodeBase64(fromHex(v.publicKey)));
    ASSERT_TRUE(key);
    const std::string message = fromHex(v.message);
    const std::string signature = fromHex(v.signature);
    EXPECT_TRUE(key->verify(message, encodeBase64(signature)));
    EXPECT_TRUE(key->verify(message, "\r\n " + encodeBase64(signature) + "\n"))
        << "blanks around the signature are no part of it";

    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    std::string flippedS = signature;  // the second half, the scalar
    flippedS[40] = static_cast<char>(flippedS[40] ^ 0x80);
    const std::string longer = message + "x";
    const struct {
      const char* name;
      std::string message;
      std::string signature;
    } bad[] = {
        {"message with one more byte", longer, encodeBase64(signature)},
        {"one bit of R changed", message, encodeBase64(flipped)},
        {"one bit of S changed", message, encodeBase64(flippedS)},
        {"signature cut short", message, encodeBase64(signature.substr(0, 63))},
        {"signature of another vector", message,
         encodeBase64(fromHex(v.signature == kVectors[0].signature ? kVectors[1].signature
                                                                   : kVectors[0].signature))},
        {"not base64", message, "!" + encodeBase64(signature).substr(1)},
        {"empty", message, ""},
    };
    for (const auto& c : bad) {
      auto verified = key->verify(c.message, c.signature);
      ASSERT_FALSE(verified) << c.name;
      EXPECT_TRUE(is(verified.error(), ErrSignatureMismatch)) << c.name;
    }
  }
}

TEST(ReleaseSignature, AnotherKeyDoesNotConfirm) {
  auto other = ReleasePublicKey::parse(encodeBase64(fromHex(kVectors[1].publicKey)));
  ASSERT_TRUE(other);
  EXPECT_FALSE(
      other->verify(fromHex(kVectors[0].message), encodeBase64(fromHex(kVectors[0].signature))));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  for (const std::string& bytes : std::vector<std::string>{std::string(), "f", "fo", "foo", "foob",
                                                           std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << encodeBase64(bytes);
  }
  // RFC 4648, section 10, and every byte value once.
  const std::pair<std::string, std::string> known[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(encodeBase64(bytes), text);
    EXPECT_EQ(decodeBase64(text), bytes) << text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decodeBase64(encodeBase64(all)), all);
  for (const char* text :
       {"Zm9vYg=", "Zm9vY===", "Zm9v Yg==", "Zm=vYg==", "Zm9vYg==\n", "====", "Zg=a", "Zm9v-_8="}) {
    EXPECT_FALSE(decodeBase64(text)) << text;
  }
}

}  // namespace
}  // namespace qor::patcher
