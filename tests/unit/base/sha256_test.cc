#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto whole = sha256(c.input);
    EXPECT_EQ(toHex(whole.data(), whole.size()), c.digest);
    Sha256 pieces;
    for (std::size_t at = 0; at < c.input.size(); at += 4093) {
      pieces.update(std::string_view(c.input).substr(at, 4093));
    }
    EXPECT_EQ(pieces.hexDigest(), c.digest) << c.input.size();
  }
}

}  // namespace
}  // namespace qor
