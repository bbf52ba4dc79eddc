/*
 * Checks how a list of arguments becomes either a set of parsed options or an error whose text
 * names the offending argument. Each case gives parseCommandLine a whole list and reads fields
 * only after asserting that the result holds a value, or the message only after asserting that it
 * does not.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

namespace qor::launcher {
namespace {

TEST(CommandLine, Flags) {
  // A bare word and a lone dash have no effect, while -x in the table below is an unknown option.
  auto plain = parseCommandLine({"whatever", "-"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->afterUpdate) << "other arguments are ignored";
  EXPECT_FALSE(plain->help);
  auto full = parseCommandLine({"--after-update", "--after-update", "--headless", "--listen",
                                "127.0.0.1:9000", "--answer", "Sim", "--choose-folder", "/x"});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->afterUpdate);
  EXPECT_TRUE(full->headless);
  EXPECT_EQ(full->listen, "127.0.0.1:9000");
  EXPECT_EQ(full->answer, "Sim");
  EXPECT_EQ(full->chooseFolder, "/x");
  auto missing = parseCommandLine({"--listen"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "--listen needs a value");
  auto stdio = parseCommandLine({"--stdio", "--answer", "Sim", "--headless"});
  ASSERT_TRUE(stdio);
  EXPECT_TRUE(stdio->headless);
  EXPECT_TRUE(stdio->stdio);
  EXPECT_FALSE(full->stdio);
  for (const char* asked : {"--help", "-h"}) {
    auto help = parseCommandLine({"--headless", asked});
    ASSERT_TRUE(help) << asked;
    EXPECT_TRUE(help->help) << asked;
  }
}

TEST(CommandLine, UnknownOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Known names are matched whole and by case, so --after-update=1 is not split at the equals
  // sign. The last two rows use known options in combinations that are refused.
  const Case cases[] = {
      {{"--after-update=1"}, R"(unknown option "--after-update=1")"},
      {{"--headless", "--verbose"}, R"(unknown option "--verbose")"},
      {{"-x"}, R"(unknown option "-x")"},
      {{"--listen", "127.0.0.1:1", "--Headless"}, R"(unknown option "--Headless")"},
      {{"--stdio"}, "--stdio goes with --headless"},
      {{"--headless", "--stdio", "--listen", "127.0.0.1:1"},
       "--stdio and --listen do not go together"},
  };
  for (const Case& c : cases) {
    auto parsed = parseCommandLine(c.args);
    ASSERT_FALSE(parsed) << c.args.back();
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // The -x refused above is accepted here because --answer consumes it first.
  auto value = parseCommandLine({"--answer", "-x"});
  ASSERT_TRUE(value) << "an option's value is never an option";
  EXPECT_EQ(value->answer, "-x");
}

}  // namespace
}  // namespace qor::launcher
