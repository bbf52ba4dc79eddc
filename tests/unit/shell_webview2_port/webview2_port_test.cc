// The real web view port as far as a machine without the web view's runtime takes it (Wine):
// the loader is found or refused with a clear error, the missing runtime is reported as such,
// and a view asked for anyway fails through its ready handler instead of crashing.
#include "shell/webview2/webview2_port.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qor::shell::webview2 {
namespace {

TEST(WebView2PortTest, AnUnusableLoaderIsAClearErrorNotACrash) {
  testing::TempDir dir;
  const std::string text = dir.file("WebView2Loader.dll");
  testing::writeBytes(text, "not a DLL at all\n");
  std::string system(MAX_PATH, '\0');
  system.resize(::GetSystemDirectoryA(system.data(), MAX_PATH));
  std::string kernel = system;
  kernel += "\\kernel32.dll";

  const struct {
    std::string name;
    std::string path;
    std::string says;
  } cases[] = {
      {"missing file", dir.file("missing/WebView2Loader.dll"), "missing/WebView2Loader.dll"},
      {"not a DLL", text, text},
      // A DLL, but not the loader: its entry points are looked up, not assumed.
      {"another DLL", kernel, "entry points missing"},
      // A bare name would go through the DLL search path.
      {"bare name", "WebView2Loader.dll", "not an absolute path"},
      {"relative path", "tests/WebView2Loader.dll", "not an absolute path"},
      {"empty", "", "WebView2 loader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = loadWebView2Engine(c.path);
    ASSERT_FALSE(engine.has_value());
    EXPECT_NE(engine.error().message().find(c.says), std::string::npos) << engine.error().message();
  }
  auto missing = loadWebView2Engine(dir.file("missing.dll"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), kNotExist)) << missing.error().message();
}

TEST(WebView2PortTest, TheLoaderIsLookedForBesideTheExecutable) {
  auto path = loaderBesideExecutable();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), MAX_PATH));
  std::string expected = testing::utf8Path(std::filesystem::path(exe).parent_path());
  expected += "/WebView2Loader.dll";
  EXPECT_EQ(*path, expected);
}

// The shipped loader, beside this test as beside the launcher.
class RealLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = loaderBesideExecutable();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    auto loaded = loadWebView2Engine(*path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    engine_ = std::move(*loaded);
  }

  std::unique_ptr<WebViewEngine> engine_;
};

TEST_F(RealLoaderTest, NoRuntimeIsReportedAsMissing) {
  auto version = engine_->runtimeVersion();
  // Wine has no runtime: the loader says so and nothing else happens.
  ASSERT_FALSE(version.has_value()) << "a runtime was found: " << *version;
  EXPECT_TRUE(is(version.error(), kNotExist)) << version.error().message();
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
