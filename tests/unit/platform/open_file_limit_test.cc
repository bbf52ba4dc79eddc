#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/platform.h"

namespace qor::platform {
namespace {

// The soft limit goes up to the hard one, from below and when already there.
TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256) {
    GTEST_SKIP() << "needs a finite hard limit of 256 or more";
  }
  for (const rlim_t soft : {rlim_t{128}, saved.rlim_max}) {
    SCOPED_TRACE(soft);
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto raised = raiseOpenFileLimit();
    EXPECT_TRUE(raised) << raised.error().message();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace qor::platform
