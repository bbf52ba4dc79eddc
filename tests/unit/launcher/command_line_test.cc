#include "launcher/command_line.h"

#include <gtest/gtest.h>

namespace qor::launcher {
namespace {

TEST(CommandLine, Flags) {
  auto plain = parseCommandLine({"--after-update=1", "whatever"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->afterUpdate) << "only the exact switch counts";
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
}

}  // namespace
}  // namespace qor::launcher
