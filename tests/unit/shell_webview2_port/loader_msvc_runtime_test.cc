// The MSVC run-time helpers the static web view loader is linked with, driven as the loader's
// compiled code drives them: a local static's guard word, this thread's epoch read through the
// TLS directory, and the initialiser run once however many threads arrive together.
#include "shell/webview2/loader_msvc_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace qor::shell::webview2 {
namespace {

using detail::threadInitEpoch;

// What MSVC emits around `static T value = init();`: the fast path compares the guard word with
// this thread's epoch; the slow path goes through the header, and the thread that finds the word
// at -1 runs the initialiser. `init` returns false to stand for an initialiser that throws.
template <typename Init>
void staticInit(int& guard, Init init) {
  if (guard > *threadInitEpoch()) {
    _Init_thread_header(&guard);
    if (guard == -1) {
      if (init()) {
        _Init_thread_footer(&guard);
      } else {
        _Init_thread_abort(&guard);
      }
    }
  }
}

TEST(LoaderMsvcRuntimeTest, EveryThreadStartsAtTheFirstEpochInTheTlsSection) {
  // A value of 0 here would make every static look initialised to the loader, which would then
  // read null pointers; INT_MIN is the value the section's template carries.
  EXPECT_EQ(*threadInitEpoch(), INT_MIN);
  int fresh = 0;
  std::jthread([&] { fresh = *threadInitEpoch(); }).join();
  EXPECT_EQ(fresh, INT_MIN);
  EXPECT_NE(threadInitEpoch(), nullptr);
}

TEST(LoaderMsvcRuntimeTest, AStaticIsInitialisedOnceAcrossThreadsThatArriveTogether) {
  int guard = 0;
  std::atomic<int> runs = 0;
  std::atomic<bool> go = false;
  std::atomic<int> sawValue = 0;
  int value = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        staticInit(guard, [&] {
          ++runs;
          // Long enough for the others to be waiting in the header meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          value = 42;
          return true;
        });
        if (value == 42) ++sawValue;
        // Once seen, the static takes the fast path in this thread.
        EXPECT_FALSE(guard > *threadInitEpoch());
      });
    }
    go = true;
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawValue, 8) << "a thread went on before the initialiser finished";
  EXPECT_LT(guard, 0);
  EXPECT_NE(guard, -1);
}

TEST(LoaderMsvcRuntimeTest, AFailedInitialiserLeavesTheStaticToTheNextCaller) {
  int guard = 0;
  int runs = 0;
  staticInit(guard, [&] { return ++runs, false; });
  EXPECT_EQ(guard, 0);
  staticInit(guard, [&] { return ++runs, true; });
  staticInit(guard, [&] { return ++runs, true; });
  EXPECT_EQ(runs, 2);
  // A later static still initialises after an earlier one moved the epoch on.
  int later = 0;
  staticInit(later, [&] { return ++runs, true; });
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qor::shell::webview2
