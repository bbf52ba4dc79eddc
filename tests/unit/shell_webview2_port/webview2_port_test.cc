// The real web view port as far as a machine without the web view's runtime takes it (Wine):
// the loader linked into the program (its MSVC run-time helpers included) reports the missing
// runtime as such, and a view asked for anyway fails through its ready handler instead of
// crashing.
#include "shell/webview2/webview2_port.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qor::shell::webview2 {
namespace {

// The loader linked into this test, as into the launcher.
class RealLoaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebViewEngine> engine_ = linkedWebView2Engine();
};

TEST_F(RealLoaderTest, NoRuntimeIsReportedAsMissing) {
  auto version = engine_->runtimeVersion();
  // Wine has no runtime: the loader says so and nothing else happens.
  ASSERT_FALSE(version.has_value()) << "a runtime was found: " << *version;
  EXPECT_TRUE(is(version.error(), kNotExist)) << version.error().message();
}

// The loader's local statics are initialised through the MSVC run-time helpers the build
// supplies: threads asking at once all get the same answer, and none of them crashes.
TEST_F(RealLoaderTest, ThreadsAskingAtOnceAllHearThatThereIsNoRuntime) {
  std::vector<Result<std::string>> versions(8, fail("not asked"));
  {
    std::vector<std::jthread> threads;
    for (auto& version : versions) {
      threads.emplace_back([&] { version = engine_->runtimeVersion(); });
    }
  }
  for (const auto& version : versions) {
    ASSERT_FALSE(version.has_value()) << *version;
    EXPECT_TRUE(is(version.error(), kNotExist)) << version.error().message();
  }
}

// Runs the thread's messages until `done` or until the queue has stayed empty for a while: the
// runtime's answers, when it has any, come as window messages.
template <typename Done>
void pumpUntil(Done done) {
  for (int idle = 0; !done() && idle < 200;) {
    MSG message;
    if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      idle = 0;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    } else {
      ++idle;
      ::Sleep(10);
    }
  }
}

// COM on this thread as the window's thread has it: a single-threaded apartment.
class Apartment {
 public:
  Apartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  bool ok() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

TEST_F(RealLoaderTest, AViewWithoutARuntimeFailsThroughItsReadyHandler) {
  Apartment apartment;
  ASSERT_TRUE(apartment.ok());
  {
    testing::TempDir data;
    auto port = engine_->newPort();
    // Before the view exists: nothing to post to, and the rest waits for it.
    EXPECT_FALSE(port->postJson(R"({"id":1,"ok":true,"text":"null"})").has_value());
    port->setBounds(RECT{0, 0, 1100, 660});
    port->setVisible(false);
    port->reload();

    std::vector<Status> ready;
    int messages = 0;
    port->create(HWND_MESSAGE, PortOptions{.userDataFolder = data.path()},
                 PortHandlers{.ready = [&](Status status) { ready.push_back(std::move(status)); },
                              .message = [&](std::string_view, std::string_view) { ++messages; },
                              .processFailed = [] {}});
    pumpUntil([&] { return !ready.empty(); });
    ASSERT_EQ(ready.size(), 1u);
    ASSERT_FALSE(ready[0].has_value());
    // A missing runtime is told apart from a runtime that failed to start.
    EXPECT_TRUE(is(ready[0].error(), kNotExist)) << ready[0].error().message();
    EXPECT_EQ(messages, 0);
    EXPECT_FALSE(port->postJson("{}").has_value());

    // Asked again, or closed twice: nothing more happens.
    port->create(HWND_MESSAGE, PortOptions{.userDataFolder = data.path()},
                 PortHandlers{.ready = [&](Status status) { ready.push_back(std::move(status)); }});
    port->close();
    port->close();
    pumpUntil([] { return false; });
    EXPECT_EQ(ready.size(), 1u);
  }
}

}  // namespace
}  // namespace qor::shell::webview2
