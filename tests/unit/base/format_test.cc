/*
 * Compares the text helpers with exact expected strings: placeholder expansion, quoting and the
 * spelling of durations. Each test is a list of independent cases.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qor {
namespace {

using namespace std::chrono_literals;

TEST(Format, Placeholders) {
  // Faulty format strings still give text: a placeholder with no argument becomes "%!d(MISSING)",
  // and a lone percent sign at the end stays.
  EXPECT_EQ(format("%d and %d", 65, std::uint16_t{64}), "65 and 64");
  EXPECT_EQ(format("%s=%v", "key", std::string("value")), "key=value");
  EXPECT_EQ(format("100%% of %d", 3), "100% of 3");
  EXPECT_EQ(format("%v", Error("boom")), "boom");
  EXPECT_EQ(format("waited %v", 90s), "waited 1m30s");
  EXPECT_EQ(format("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(format("%d", std::int64_t{-5}), "-5");
  EXPECT_EQ(format("trailing %"), "trailing %");
}

TEST(Format, Quote) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Valid UTF-8 passes unchanged, while stray or cut-off bytes become \x and two hex digits.
  const Case cases[] = {
      {"", "\"\""},
      {"plain host", "\"plain host\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"configuração", "\"configuração\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"\xc3", "\"\\xc3\""},  // truncated sequence
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Format, Duration) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* out;
  };
  // Once a larger unit appears, the smaller ones follow even when zero: 60s is "1m0s". Below a
  // second the unit shrinks instead, so 1500ns is 1.5 microseconds.
  const Case cases[] = {
      {0s, "0s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {10s, "10s"},
      {250ms, "250ms"},
      {1h + 2min + 3s, "1h2m3s"},
      {1500ns, "1.5\u00b5s"},
      {7ns, "7ns"},
      {-2s, "-2s"},
      {3h, "3h0m0s"},
      {1001ms, "1.001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace qor
