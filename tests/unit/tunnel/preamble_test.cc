/*
 * Pins down which keys checkKey accepts and the exact bytes that Preamble produces. The table
 * tests compare whole error messages and whole byte strings, so a change of wording, byte order or
 * field position fails. A death test covers the one-too-long key, which ends the process instead
 * of returning an error.
 */
#include "tunnel/preamble.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::tunnel {
namespace {

// Takes ints because values such as 0x80 would be a narrowing error in a list of signed chars.
// Zero bytes are kept, since the string grows by character.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(CheckKey, AppliesLengthAndCharacterRules) {
  struct Case {
    std::string name;
    std::string key;
    std::string error;  // empty: accepted
  };
  const std::string tooLong = "tunnel: key is 65 bytes, max 64";
  const std::string notPrintable = "tunnel: key is not printable ASCII";
  const Case cases[] = {
      {"empty", "", ""},
      {"64 bytes", std::string(64, 'k'), ""},
      {"space and tilde", "a b~c", ""},
      {"every printable byte",
       [] {
         std::string all;
         for (int c = 0x20; c <= 0x7E && all.size() < 64; ++c) all += static_cast<char>(c);
         return all;
       }(),
       ""},
      {"65 bytes", std::string(65, 'k'), tooLong},
      {"length is tested before characters", std::string(65, '\t'), tooLong},
      {"tab", "ab\tc", notPrintable},
      {"unit separator", bytes({0x1F}), notPrintable},
      {"DEL", "key" + bytes({0x7F}), notPrintable},
      {"0x80", "key" + bytes({0x80}), notPrintable},
      {"UTF-8 letter", "chav\xC3\xA9", notPrintable},
      {"NUL inside", std::string("a\0b", 3), notPrintable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = checkKey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(Preamble, LaysOutEveryField) {
  struct Case {
    std::string name;
    std::uint8_t kind;
    std::uint16_t port;
    std::string key;
    std::string want;
  };
  const std::string key32 = "0123456789abcdefghijklmnopqrstuv";
  // The port and the key length go low byte first: 50000 is 0xC350 and appears as 50 C3, a 32-byte
  // key gives 20 00.
  const Case cases[] = {
      {"login on port 50000 with a 32-byte key", kLogin, 50000, key32,
       "QORT" + bytes({0x01, 0x01, 0x50, 0xC3, 0x20, 0x00}) + key32},
      {"game connection carries port 0", kGame, 0, "abc",
       "QORT" + bytes({0x01, 0x02, 0x00, 0x00, 0x03, 0x00}) + "abc"},
      {"empty key", kGame, 0, "", "QORT" + bytes({0x01, 0x02, 0x00, 0x00, 0x00, 0x00})},
      {"64-byte key", kLogin, 0x0102, std::string(64, 'z'),
       "QORT" + bytes({0x01, 0x01, 0x02, 0x01, 0x40, 0x00}) + std::string(64, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preamble(c.kind, c.port, c.key), c.want);
  }
  // 10 header bytes plus 32 key bytes.
  EXPECT_EQ(Preamble(kLogin, 50000, key32).size(), 42u);
}

TEST(PreambleDeathTest, OverlongKeyIsAProgrammingError) {
  // The statement runs in a child process, whose stderr has to match the message.
  EXPECT_DEATH((void)Preamble(kLogin, 1, std::string(65, 'k')),
               "tunnel: preamble key is 65 bytes, max 64");
}

}  // namespace
}  // namespace qor::tunnel
