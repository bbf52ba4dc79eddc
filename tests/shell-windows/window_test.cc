// The Windows window shell under Wine: a real Win32 window with a stand-in web view, driven by
// a test thread that acts as the page and as the application.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_web_view.h"
#include "shell/webview2/run_window.h"
#include "shell/webview2/runtime_check.h"
#include "shell/webview2/runtime_version.h"
#include "shell/webview2/webview2_shell.h"

namespace qor::shell::webview2 {
namespace {

using nlohmann::json;
using testing::FakeEngine;
using testing::FakeView;

// Lies within the page's own origin, so messages posted with this source are listened to.
constexpr const char* kPage = "https://qor-launcher.invalid/index.html";
// Newer than the minimum, so a run that keeps this default starts without a question about the
// runtime.
constexpr const char* kCurrentRuntime = "120.0.2210.91";

// Waits, bounded, for something another thread does. Not a measure of speed: the bound only
// keeps a broken shell from hanging the suite.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tried before the clock, so one that already holds returns at once. It may be
  // called many times and must bear repetition.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One call as the application received it: arrival is the number handed in with it, thread the one
// it ran on.
struct SeenCall {
  std::string operation;
  std::string argument;
  std::uint64_t arrival;
  DWORD thread;
};

// The application: records what the shell does with it.
class TestApp final : public Application {
 public:
  // Takes the id of the thread that will run the window; the hooks below compare their own thread
  // with it.
  explicit TestApp(DWORD windowThread) : windowThread_(windowThread) {}

  // Before-close answers, in order; later requests are let through.
  std::vector<bool> keepOpen;

  void startup(Shell& shell) override {
    std::lock_guard lock(mu_);
    // Publishing the shell is what releases the driver thread in WindowRun::run, which polls
    // shell() until it is set.
    shell_ = &shell;
    startupOffWindowThread_ = GetCurrentThreadId() != windowThread_;
  }
  bool beforeClose() override {
    std::lock_guard lock(mu_);
    // The &= makes one breach stick for the whole run, whatever later requests do.
    closeRequestsOffWindowThread_ &= GetCurrentThreadId() != windowThread_;
    // With keepOpen = {true}, the first request has index 0 and answers true, which keeps the
    // window; the second has index 1, past the end, and answers false, which lets it close.
    const std::size_t index = closeRequests_++;
    return index < keepOpen.size() && keepOpen[index];
  }
  void shutdown() override { ++shutdowns_; }
  void onSecondInstance(const std::vector<std::string>&, const std::string&) override {}
  std::uint64_t arrive() override {
    std::lock_guard lock(mu_);
    arrivalsOnWindowThread_ &= GetCurrentThreadId() == windowThread_;
    // Counts from 1, so the total also equals the last number given out.
    return ++arrivals_;
  }
  // Records nothing and knows no operation, so a call made without its arrival number would be
  // missing from calls().
  CallResult call(std::string_view, std::string_view) override { return CallResult::unknown(); }
  CallResult call(std::string_view operation, std::string_view argument,
                  std::uint64_t arrival) override {
    {
      // Calls run on threads of their own, possibly at the same time, so the list is guarded; the
      // answer below needs no lock.
      std::lock_guard lock(mu_);
      calls_.push_back(
          {std::string(operation), std::string(argument), arrival, GetCurrentThreadId()});
    }
    if (operation == "Echo")
      return CallResult::ok(argument.empty() ? "null" : std::string(argument));
    if (operation == "Refuse") return CallResult::rejected("não pode");
    return CallResult::unknown();
  }

  Shell* shell() const {
    std::lock_guard lock(mu_);
    return shell_;
  }
  std::size_t closeRequests() const {
    std::lock_guard lock(mu_);
    return closeRequests_;
  }
  std::uint64_t arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int shutdowns() const { return shutdowns_; }
  // Startup and close requests must run off the window's thread, but arrivals on it, because that
  // is where the page's order is known. The startup flag begins false and so also proves that the
  // hook ran; the other two begin true and hold when nothing of their kind happened.
  bool hooksKeptOffTheWindowThread() const {
    std::lock_guard lock(mu_);
    return startupOffWindowThread_ && closeRequestsOffWindowThread_ && arrivalsOnWindowThread_;
  }

 private:
  const DWORD windowThread_;
  mutable std::mutex mu_;
  Shell* shell_ = nullptr;
  bool startupOffWindowThread_ = false;
  bool closeRequestsOffWindowThread_ = true;
  bool arrivalsOnWindowThread_ = true;
  std::size_t closeRequests_ = 0;
  std::uint64_t arrivals_ = 0;
  std::vector<SeenCall> calls_;
  std::atomic<int> shutdowns_{0};
};

// One run of the window: the shell on this (the test's main) thread, the scenario on a thread
// of its own once the start-up hook has run. Whatever the scenario leaves open is closed after
// it, so that a failing case ends rather than hangs.
class WindowRun {
 public:
  // Must be built on the thread that later calls run(), since that thread becomes the window's.
  WindowRun() : app(GetCurrentThreadId()) {}

  TestApp app;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  Result<std::string> runtime = std::string(kCurrentRuntime);
  WindowOptions window;
  WebView2Options options;

  Status run(const std::function<void(WindowRun&)>& scenario) {
    // Made here and not in the constructor, so that a test can change runtime or view first. The
    // options are moved away below, which makes a WindowRun good for a single run.
    if (!options.engine) options.engine = std::make_unique<FakeEngine>(runtime, view);
    std::thread driver([&] {
      // Two things end this wait: the startup hook, or runWindow returning without ever calling
      // it. In the second case the scenario is skipped.
      if (eventually([&] { return app.shell() != nullptr || ended_; }) && !ended_) scenario(*this);
      closeForGood();
    });
    Status ran =
        runWindow(app, window, std::move(options), [this](Level level, std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.push_back({level, std::string(line)});
        });
    // Has to be set before the join: closeForGood on the driver thread loops until it sees it.
    ended_ = true;
    driver.join();
    return ran;
  }

  // The window that the view was created in. The value stays after the window is destroyed, which
  // lets scenarios poll IsWindow on it.
  HWND handle() const { return view->parent(); }
  // Valid only once the startup hook has run, which holds inside a scenario.
  Shell& shell() const { return *app.shell(); }

  // The page's JSON messages posted so far, parsed.
  std::vector<json> pageMessages() const {
    // Throws on text that is not JSON, so a malformed message fails the test that reads it.
    std::vector<json> messages;
    for (const auto& text : view->posted()) messages.push_back(json::parse(text));
    return messages;
  }
  std::optional<json> replyTo(std::int64_t id) const {
    for (const auto& message : pageMessages()) {
      if (message.contains("id") && message["id"] == id) return message;
    }
    return std::nullopt;
  }
  bool logged(Level level, std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& [lineLevel, text] : lines_) {
      if (lineLevel == level && text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void closeForGood() {
    // Drops vetoes the scenario did not use up, so that the next close request is let through.
    app.keepOpen.clear();
    // Goes on until runWindow has returned, not just until the window is gone. The inner wait ends
    // at either event, and the sleep keeps the rounds from spinning in between.
    while (!ended_) {
      HWND window = view->parent();
      if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
      eventually([&] { return ended_.load() || (window != nullptr && !IsWindow(window)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::vector<std::pair<Level, std::string>> lines_;
};

TEST(WebView2Window, OpensAsAFramelessPopupOfTheLaunchersSizeCentredOnTheWorkArea) {
  WindowRun run;
  run.window.webviewDataDir = "C:/Users/player/AppData/Local/QorLauncher";
  run.options.developerFeatures = false;
  const Status ran = run.run([](WindowRun& r) {
    HWND window = r.handle();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    // The size is given for 96 dpi and scales with the screen: at 144 dpi, 1100 by 660 becomes
    // 1650 by 990.
    const int width = MulDiv(1100, dpi, 96);
    const int height = MulDiv(660, dpi, 96);

    RECT outer{};
    ASSERT_TRUE(GetWindowRect(window, &outer));
    EXPECT_EQ(outer.right - outer.left, width);
    EXPECT_EQ(outer.bottom - outer.top, height);
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    // A client area as large as the outer rectangle means that no frame takes any room.
    EXPECT_EQ(client.right, width);
    EXPECT_EQ(client.bottom, height);
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    // On a work area 1920 wide, a 1100 wide window starts (1920 - 1100) / 2 = 410 from its left
    // edge. On one 1000 wide the result would be -50, and the clamp to 0 keeps the top left corner
    // on the work area.
    EXPECT_EQ(outer.left, work.left + std::max(0L, (work.right - work.left - width) / 2));
    EXPECT_EQ(outer.top, work.top + std::max(0L, (work.bottom - work.top - height) / 2));

    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    EXPECT_NE(style & WS_POPUP, 0u);
    // WS_CAPTION includes the WS_BORDER bit, so this rules out a thin border as well as a title
    // bar.
    EXPECT_EQ(style & WS_CAPTION, 0u);
    EXPECT_EQ(style & WS_THICKFRAME, 0u);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Veyl Online");

    // The view fills the client area.
    ASSERT_TRUE(eventually([&] { return !r.view->bounds().empty(); }));
    const RECT fitted = r.view->bounds().back();
    EXPECT_EQ(fitted.left, 0);
    EXPECT_EQ(fitted.top, 0);
    EXPECT_EQ(fitted.right, width);
    EXPECT_EQ(fitted.bottom, height);
  });
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  // Checked after the run: closing the window must also have closed the port. The view can still
  // be asked because the test shares its ownership.
  EXPECT_TRUE(run.view->closed());
}

TEST(WebView2Window, MinimisesAndComesBackWithTheViewHiddenMeanwhile) {
  struct Case {
    const char* name;
    void (*bringBack)(Shell&);
  };
  const Case cases[] = {
      {"unminimise", [](Shell& shell) { shell.unminimise(); }},
      {"show", [](Shell& shell) { shell.show(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun run;
    const Status ran = run.run([&](WindowRun& r) {
      HWND window = r.handle();
      ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
      r.shell().minimise();
      // Minimising takes effect on the window's thread, so both signs are awaited, the iconic
      // window and the hidden view, before it is brought back.
      ASSERT_TRUE(eventually([&] {
        const auto seen = r.view->visibility();
        return IsIconic(window) && !seen.empty() && !seen.back();
      }));
      c.bringBack(r.shell());
      ASSERT_TRUE(eventually([&] {
        const auto seen = r.view->visibility();
        return !IsIconic(window) && !seen.empty() && seen.back();
      }));
      // The whole history is compared: a repeated report, or one made when the window first
      // opened, would fail.
      EXPECT_EQ(r.view->visibility(), (std::vector<bool>{false, true}));
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
  }
}

TEST(WebView2Window, AVetoedCloseKeepsTheWindowAndTheNextOneEndsIt) {
  struct Case {
    const char* name;
    void (*askToClose)(WindowRun&);
  };
  const Case cases[] = {
      {"the window's own close", [](WindowRun& r) { PostMessageW(r.handle(), WM_CLOSE, 0, 0); }},
      {"Shell::quit", [](WindowRun& r) { r.shell().quit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun run;
    // One veto: the first request keeps the window and the second is let through.
    run.app.keepOpen = {true};
    std::size_t requestsWhileOpen = 0;
    const Status ran = run.run([&](WindowRun& r) {
      c.askToClose(r);
      // beforeClose runs off the window's thread, so its request is waited for, not expected at
      // once.
      ASSERT_TRUE(eventually([&] { return r.app.closeRequests() == 1; }));
      // A round trip through the window's queue: the answer to the veto would be queued by now.
      r.shell().emit("ping", "1");
      ASSERT_TRUE(eventually([&] { return !r.view->posted().empty(); }));
      EXPECT_TRUE(IsWindow(r.handle()));
      EXPECT_EQ(r.app.shutdowns(), 0);
      c.askToClose(r);
      ASSERT_TRUE(eventually([&] { return !IsWindow(r.handle()); }));
      // Taken inside the scenario, before closeForGood could add requests of its own.
      requestsWhileOpen = r.app.closeRequests();
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(requestsWhileOpen, 2u);
    // The vetoed request must not have shut the application down; only the real end does, and
    // once.
    EXPECT_EQ(run.app.shutdowns(), 1);
    EXPECT_TRUE(run.app.hooksKeptOffTheWindowThread());
  }
}

TEST(WebView2Window, CallsGoRoundOnThreadsOfTheirOwnAndEventsGoOut) {
  WindowRun run;
  // run() keeps the window on the calling thread, so this is the id that calls must not show.
  const DWORD windowThread = GetCurrentThreadId();
  const Status ran = run.run([&](WindowRun& r) {
    ASSERT_TRUE(r.view->postFromPage(kPage, R"({"id":1,"op":"Echo","arg":{"a":[1,"x"]}})"));
    ASSERT_TRUE(r.view->postFromPage(kPage, R"({"id":2,"op":"Refuse","arg":null})"));
    // Neither a known operation nor an argument, yet the page still gets a reply, one that says
    // no.
    ASSERT_TRUE(r.view->postFromPage(kPage, R"({"id":3,"op":"Nope"})"));
    ASSERT_TRUE(eventually([&] { return r.replyTo(1) && r.replyTo(2) && r.replyTo(3); }));
    // The answer is JSON carried as a string, so its quotes are escaped once more inside the
    // message. Comparing parsed values leaves member order open.
    EXPECT_EQ(*r.replyTo(1), json::parse(R"({"id":1,"ok":true,"text":"{\"a\":[1,\"x\"]}"})"));
    EXPECT_EQ(*r.replyTo(2), json::parse(R"({"id":2,"ok":false,"text":"não pode"})"));
    EXPECT_EQ((*r.replyTo(3))["ok"], false);
    EXPECT_EQ((*r.replyTo(3))["text"], "unknown operation Nope");

    // Emitted from a thread that is neither the window's nor the driver's, since the shell has to
    // accept events from other threads. The join only means that emit has returned; delivery is
    // awaited below.
    std::thread([&] { r.shell().emit("status", R"({"online":true})"); }).join();
    ASSERT_TRUE(eventually([&] {
      for (const auto& message : r.pageMessages()) {
        if (message == json::parse(R"({"event":"status","text":"{\"online\":true}"})")) return true;
      }
      return false;
    }));
  });
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  const auto calls = run.app.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Numbered in the page's order as they arrived, and run off the window's thread.
  for (const auto& call : calls) {
    // The calls ran on separate threads and may have been recorded in any order, so the expected
    // number is found by operation and not by position.
    const std::uint64_t expected = call.operation == "Echo"     ? 1
                                   : call.operation == "Refuse" ? 2
                                                                : 3;
    EXPECT_EQ(call.arrival, expected) << call.operation;
    EXPECT_NE(call.thread, windowThread) << call.operation;
  }
  EXPECT_TRUE(run.app.hooksKeptOffTheWindowThread());
}

TEST(WebView2Window, OnlyThePagesOwnCallsReachTheApplication) {
  WindowRun run;
  const Status ran = run.run([&](WindowRun& r) {
    // The first four have a well-formed call but a foreign or empty source. The rest come from the
    // page itself and fail on their content: a drag flag wins over a call in the same message, and
    // an id must be a number, not the text "15".
    const char* dropped[][2] = {
        {"https://evil.example/", R"({"id":10,"op":"Echo","arg":1})"},
        {"https://qor-launcher.invalid.evil.example/", R"({"id":11,"op":"Echo","arg":1})"},
        {"http://qor-launcher.invalid/index.html", R"({"id":12,"op":"Echo","arg":1})"},
        {"", R"({"id":13,"op":"Echo","arg":1})"},
        // The drag request moves the window (when the button is held) and is nobody's call.
        {kPage, R"({"drag":true})"},
        {kPage, R"({"drag":true,"id":14,"op":"Echo"})"},
        {kPage, "not json"},
        {kPage, R"({"id":"15","op":"Echo"})"},
    };
    for (const auto& [source, text] : dropped) ASSERT_TRUE(r.view->postFromPage(source, text));
    // Sending is synchronous, so the window's thread has already dealt with each earlier message
    // when this one arrives. Its reply therefore marks the point where stray replies can be
    // counted.
    ASSERT_TRUE(r.view->postFromPage(kPage, R"({"id":20,"op":"Echo","arg":"ok"})"));
    ASSERT_TRUE(eventually([&] { return r.replyTo(20).has_value(); }));
    EXPECT_EQ(r.pageMessages().size(), 1u);
    // Dropped messages leave a debug line that names their source.
    EXPECT_TRUE(r.logged(Level::Debug, "evil.example"));
    EXPECT_TRUE(IsWindow(r.handle()));
  });
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  // Numbering happens on arrival: a dropped message would have taken a number.
  EXPECT_EQ(run.app.arrivals(), 1u);
  ASSERT_EQ(run.app.calls().size(), 1u);
  // Arguments reach the application as JSON text, so a string keeps its quotes.
  EXPECT_EQ(run.app.calls()[0].argument, "\"ok\"");
}

TEST(WebView2Window, AMissingOrOldRuntimeIsOfferedAndTheStartFails) {
  struct Case {
    const char* name;
    Result<std::string> runtime;
    Result<std::string> answer;
    bool opensThePage;
  };
  // An unreadable version is treated like an old one. A dialog that cannot be shown counts as a
  // refusal: nothing is opened, and the start fails all the same.
  const Case cases[] = {
      {"missing, yes", fail(kNotExist), std::string("Sim"), true},
      {"missing, no", fail(kNotExist), std::string("Não"), false},
      {"missing, no dialog", fail(kNotExist), fail("no desktop"), false},
      {"one build too old, yes", std::string("94.0.992.30"), std::string("Sim"), true},
      {"old, no", std::string("86.0.622.38"), std::string("Não"), false},
      {"unreadable, yes", std::string("beta"), std::string("Sim"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRun run;
    run.runtime = c.runtime;
    std::vector<QuestionDialog> asked;
    std::vector<std::string> opened;
    run.options.askBeforeWindow = [&](const QuestionDialog& dialog) {
      asked.push_back(dialog);
      return c.answer;
    };
    run.options.openUrl = [&](const std::string& url) -> Status {
      opened.push_back(url);
      return {};
    };
    // The startup hook must not run here, so the driver's wait ends through ended_ and this body
    // is never entered.
    const Status ran = run.run([](WindowRun&) { ADD_FAILURE() << "the window opened"; });
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().message().find("WebView2 Runtime"), std::string::npos);
    EXPECT_NE(ran.error().message().find(std::string(kMinimumRuntime)), std::string::npos);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Sim", "Não"}));
    EXPECT_NE(asked[0].message.find("WebView2"), std::string::npos);
    // The download page opens only on the positive answer, and the start fails even then, because
    // the runtime is still not there.
    EXPECT_EQ(opened, c.opensThePage ? std::vector<std::string>{std::string(kRuntimeDownloadUrl)}
                                     : std::vector<std::string>{});
    // The runtime is checked before anything is built: no view is created and the application's
    // startup hook is not called.
    EXPECT_FALSE(run.view->created());
    EXPECT_EQ(run.app.shell(), nullptr);
  }
}

TEST(WebView2Window, TheOldestAcceptedRuntimeStarts) {
  WindowRun run;
  // The minimum itself is accepted, so the comparison includes equality and no question may be
  // asked.
  run.runtime = std::string(kMinimumRuntime);
  run.options.askBeforeWindow = [](const QuestionDialog&) -> Result<std::string> {
    ADD_FAILURE() << "asked";
    return std::string("Não");
  };
  const Status ran = run.run([](WindowRun& r) { EXPECT_TRUE(IsWindow(r.handle())); });
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(run.view->created());
}

TEST(WebView2Window, ABrowserThatEndsClosesTheWindowWithAnErrorAtOnceInsteadOfReloading) {
  WindowRun run;
  const Status ran = run.run([](WindowRun& r) {
    ASSERT_TRUE(r.view->loseView());
    EXPECT_TRUE(eventually([&] { return !IsWindow(r.handle()); }));
  });
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().message().find("browser process"), std::string::npos);
  EXPECT_EQ(run.view->reloads(), 0) << "a dead view cannot reload";
  // The application is still shut down in order, although the window ended with an error and no
  // close request was made.
  EXPECT_EQ(run.app.shutdowns(), 1);
  EXPECT_EQ(run.app.closeRequests(), 0u);
}

TEST(WebView2Window, AFailedPageProcessIsReloadedOnceThenTheWindowEndsWithAnError) {
  WindowRun run;
  const Status ran = run.run([](WindowRun& r) {
    ASSERT_TRUE(r.view->failProcess());
    // Can be checked without waiting: failProcess returns after the handler has run on the
    // window's thread, and the reload is asked for within it.
    EXPECT_EQ(r.view->reloads(), 1);
    // The reloaded page goes on working.
    ASSERT_TRUE(r.view->postFromPage(kPage, R"({"id":1,"op":"Echo","arg":2})"));
    ASSERT_TRUE(eventually([&] { return r.replyTo(1).has_value(); }));
    EXPECT_TRUE(IsWindow(r.handle()));
    r.view->failProcess();
    EXPECT_TRUE(eventually([&] { return !IsWindow(r.handle()); }));
  });
  ASSERT_FALSE(ran.has_value());
  // The message has to tell a second failure from a first one, which a reload would have mended.
  EXPECT_NE(ran.error().message().find("failed again"), std::string::npos);
  EXPECT_EQ(run.view->reloads(), 1);
  EXPECT_EQ(run.app.shutdowns(), 1);
  // The error ended the window, not the user: no one was asked.
  EXPECT_EQ(run.app.closeRequests(), 0u);
}

TEST(WebView2Window, AViewThatCannotBeMadeFailsTheStart) {
  WindowRun run;
  // Set before the run, because the child window reads it when it handles its ready message.
  run.view->readyResult = fail("no runtime process");
  // Left empty, as the window may already be closing by the time a scenario starts.
  const Status ran = run.run([](WindowRun&) {});
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().message().find("no runtime process"), std::string::npos);
  EXPECT_EQ(run.app.shutdowns(), 1);
}

// The dialog the window's thread shows for `owner`, once it is there.
HWND dialogOwnedBy(HWND owner) {
  struct Search {
    HWND owner;
    HWND found;
  } search{owner, nullptr};
  const DWORD thread = GetWindowThreadProcessId(owner, nullptr);
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        // #32770 is the window class of system dialogs. A longer class name is cut to fit the
        // buffer but still cannot equal this one. Returning TRUE goes on to the next window and
        // FALSE stops the search.
        if (GetWindow(window, GW_OWNER) != s->owner || std::wstring(name) != L"#32770") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Whether questions come as task dialogs here (the common controls 6 are loaded) or as
// message boxes: the buttons are pressed differently.
bool taskDialogsHere() {
  // The library alone proves nothing, since older common controls load under the same name; the
  // exported function is what tells them apart.
  HMODULE controls = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return controls != nullptr && GetProcAddress(controls, "TaskDialogIndirect") != nullptr;
}

TEST(WebView2Window, AQuestionIsAskedOverTheWindowAndAnsweredWithTheButtonsText) {
  enum class Press { First, Last, Dismiss };
  struct Case {
    const char* name;
    Press press;
    const char* answer;
  };
  const Case cases[] = {
      {"the positive answer", Press::First, "Sim"},
      {"the negative answer", Press::Last, "Não"},
      {"dismissed", Press::Dismiss, "Não"},
  };
  const bool taskDialogs = taskDialogsHere();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!taskDialogs && c.press == Press::Dismiss) continue;  // a Yes/No box cannot be dismissed
    WindowRun run;
    // Starts as a failure, so a question that never got an answer cannot pass the checks at the
    // end.
    Result<std::string> answer = fail("not asked");
    const Status ran = run.run([&](WindowRun& r) {
      // question() blocks until a button is pressed, so it gets its own thread while the scenario
      // finds the dialog and presses.
      std::thread asking([&] {
        // The default and cancel buttons are named No, which is neither button's text; a dismissed
        // dialog must nevertheless answer with the negative button's own text.
        answer = r.shell().question({.title = "Veyl Online",
                                     .message = "Fechar mesmo assim?",
                                     .buttons = {"Sim", "Não"},
                                     .defaultButton = "No",
                                     .cancelButton = "No"});
      });
      HWND dialog = nullptr;
      const bool shown =
          eventually([&] { return (dialog = dialogOwnedBy(r.handle())) != nullptr; });
      EXPECT_TRUE(shown);
      if (shown) {
        wchar_t title[64] = {};
        GetWindowTextW(dialog, title, 64);
        EXPECT_STREQ(title, L"Veyl Online");
        if (taskDialogs) {
          // A task dialog is pressed by button id. The shell has to number its buttons from 1000
          // in the order given, so 1000 is the first and 1001 the second, while IDCANCEL stands
          // for dismissal.
          const int button = c.press == Press::First  ? 1000
                             : c.press == Press::Last ? 1001
                                                      : IDCANCEL;
          PostMessageW(dialog, TDM_CLICK_BUTTON, static_cast<WPARAM>(button), 0);
        } else {
          PostMessageW(dialog, WM_COMMAND, c.press == Press::First ? IDYES : IDNO, 0);
        }
      }
      // The answer is written on that thread, so it may be read only after the join.
      asking.join();
    });
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, c.answer);
  }
}

// Cancelling is a valid answer and not an error, so the result must hold a value.
TEST(WebView2Window, ACancelledFolderChooserAnswersTheEmptyText) {
  WindowRun run;
  Result<std::string> answer = fail("not asked");
  const Status ran = run.run([&](WindowRun& r) {
    std::thread asking([&] { answer = r.shell().chooseFolder({.title = "Pasta do jogo"}); });
    HWND dialog = nullptr;
    const bool shown = eventually([&] { return (dialog = dialogOwnedBy(r.handle())) != nullptr; });
    EXPECT_TRUE(shown);
    if (shown) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    asking.join();
  });
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, "");
}

TEST(WebView2Window, TheFatalMessageIsAnErrorBoxOfItsOwn) {
  std::atomic<bool> returned{false};
  // The message blocks until its box is closed, hence the separate thread. No window run is
  // involved, so the box has to work without a shell.
  std::thread showing([&] {
    showFatalMessage("Veyl Online Launcher", "O runtime não está instalado.");
    returned = true;
  });
  HWND box = nullptr;
  // Without an owner to search from, the box is found by dialog class and title.
  const bool shown = eventually(
      [&] { return (box = FindWindowW(L"#32770", L"Veyl Online Launcher")) != nullptr; });
  EXPECT_TRUE(shown);
  if (shown) {
    EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
    wchar_t text[128] = {};
    // The message box's text, and its one button.
    GetDlgItemTextW(box, 0xFFFF, text, 128);
    EXPECT_STREQ(text, L"O runtime não está instalado.");
    EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
    // With no cancel button, acknowledging is the only choice offered.
    EXPECT_EQ(GetDlgItem(box, IDCANCEL), nullptr);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  showing.join();
  EXPECT_TRUE(returned);
}

TEST(WebView2Window, OnceTheWindowHasGoneTheShellRefusesAndDrops) {
  WindowRun run;
  Shell* kept = nullptr;
  // The scenario only keeps the pointer and returns; closeForGood then ends the window. The calls
  // below come after runWindow has returned, so the shell object must outlive its window.
  const Status ran = run.run([&](WindowRun& r) { kept = &r.shell(); });
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_NE(kept, nullptr);
  const std::size_t postedBefore = run.view->posted().size();

  // Both would block on a dialog if they were accepted; with the window gone they must return a
  // failure at once.
  EXPECT_FALSE(kept->question({.title = "t", .message = "m", .buttons = {"Sim", "Não"}}));
  EXPECT_FALSE(kept->chooseFolder({.title = "t"}));
  // These return nothing, so being dropped shows only in what stays unchanged: the posted
  // messages, the log and the counts checked below.
  kept->emit("status", "{}");
  kept->log(Level::Error, "after the window");
  kept->minimise();
  kept->show();
  kept->quit();
  EXPECT_EQ(run.view->posted().size(), postedBefore);
  EXPECT_FALSE(run.logged(Level::Error, "after the window"));
  // The one request is the one closeForGood caused; the late quit() must not add a second.
  EXPECT_EQ(run.app.closeRequests(), 1u);
  EXPECT_EQ(run.app.shutdowns(), 1);
}

}  // namespace
}  // namespace qor::shell::webview2
