// One update run at a time per client folder, on every system (flock on Linux, LockFileEx on
// Windows): a second run waits for the first, and a stop ends its wait.
#include "patcher/run_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;

TEST(RunLock, ASecondRunWaitsForTheFirstAndAStopEndsTheWait) {
  TempDir dir;
  const std::string state = dir.file("Jogos ção/userdata");
  auto first = RunLock::acquire(state, {}, nullptr);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->held());

  std::stop_source stop;
  auto stopped = RunLock::acquire(state, stop.get_token(), [&] { stop.request_stop(); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), kCanceled));

  std::optional<RunLock> holder(std::move(*first));
  std::promise<void> waiting;
  bool secondHeld = false;
  std::jthread second([&] {
    auto got = RunLock::acquire(state, {}, [&] { waiting.set_value(); });
    secondHeld = got && got->held();
  });
  waiting.get_future().wait();
  holder.reset();  // the first run ends
  second.join();
  EXPECT_TRUE(secondHeld);
}

}  // namespace
}  // namespace qor::patcher
