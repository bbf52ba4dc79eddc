// What the real port does with the view's events and settings, and the COM plumbing under it,
// driven with fake event arguments: no web view runtime is needed. Every fake counts its
// references, so that a reference the port forgets to release fails the test.
#include "shell/webview2/webview2_events.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/win32.h"
#include "shell/assets.h"
#include "shell/webview2/webview2_com.h"
#include "webview2_fakes.h"

namespace qor::shell::webview2 {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace): the fakes

// Puts six requests to answerRequest(), each with a new environment, so the responses counted
// belong to that request alone. The host matters as much as the path: index.html gives 200 on the
// launcher's own host and 404 on example.com. A POST to the same page gives 405, and a data:
// address gets no response at all.
TEST(WebView2EventsTest, RequestsAreAnsweredFromMemoryAndNothingElseGoesOut) {
  const Asset* index = findAsset("index.html");
  ASSERT_NE(index, nullptr);
  const struct {
    std::string method;
    std::string uri;
    std::optional<int> status;  // nothing: left to the view
    std::string type;
  } cases[] = {
      {"GET", "https://qor-launcher.invalid/index.html", 200, std::string(index->mime)},
      {"GET", "https://qor-launcher.invalid/", 200, std::string(index->mime)},
      {"GET", "https://qor-launcher.invalid/missing.js", 404, "text/plain; charset=utf-8"},
      {"GET", "https://example.com/index.html", 404, "text/plain; charset=utf-8"},
      {"POST", "https://qor-launcher.invalid/index.html", 405, "text/plain; charset=utf-8"},
      {"GET", "data:text/plain,hello", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    FakeEnvironment environment;
    FakeRequest request(c.method, c.uri);
    FakeResourceArgs args(&request);
    ASSERT_EQ(events::answerRequest(&environment, &args), S_OK);
    // The one reference left is the fake's own; whatever answerRequest() took on the request it
    // has to give back, also when it leaves the request to the view.
    EXPECT_EQ(request.references(), 1u);
    if (!c.status) {
      EXPECT_EQ(args.response, nullptr);
      EXPECT_TRUE(environment.responses.empty());
      continue;
    }
    // Has to stop the test on a mismatch, because the next line takes the first element.
    ASSERT_EQ(environment.responses.size(), 1u);
    const FakeResponse& response = *environment.responses[0];
    EXPECT_EQ(args.response, environment.responses[0]);
    // Ours (in the environment's list), the one put on the arguments: none left by the port.
    EXPECT_EQ(response.references(), 2u);
    EXPECT_EQ(response.status, *c.status);
    // The line break is part of the match, so a type with anything added after it would fail.
    EXPECT_NE(response.headers.find("Content-Type: " + c.type + "\r\n"), std::string::npos)
        << response.headers;
    EXPECT_NE(response.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    if (*c.status == 200) {
      EXPECT_EQ(response.reason, "OK");
      // The row for / is compared with the same asset as the row for /index.html, so both
      // addresses must serve identical bytes.
      EXPECT_EQ(response.body, index->bytes);
    } else {
      EXPECT_FALSE(response.body.empty());
    }
  }
}

// The host has to match as a whole: qor-launcher.invalid.example.com starts with the launcher's
// name and is still cancelled, which a comparison of the first characters alone would let through.
// A fragment such as #news stays on the page. When the view cannot give the address, the
// navigation is cancelled too, so the unknown case falls on the refusing side.
TEST(WebView2EventsTest, NavigationLeavesThePageOnlyForABlankView) {
  const struct {
    std::optional<std::string> uri;  // nothing: the view cannot say where to
    bool cancelled;
  } cases[] = {
      {"https://qor-launcher.invalid/index.html", false},
      {"https://qor-launcher.invalid/index.html#news", false},
      {"about:blank", false},
      {"https://example.com/", true},
      {"https://qor-launcher.invalid.example.com/index.html", true},
      {"file:///C:/Windows/win.ini", true},
      {"javascript:alert(1)", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri.value_or("(unreadable)"));
    FakeNavigation args(c.uri);
    // S_OK is expected for the unreadable address as well: the refusal travels in the cancel flag,
    // not in the result.
    EXPECT_EQ(events::vetNavigation(&args), S_OK);
    // The fake's flag is optional, so a row that expects no cancelling accepts both a flag that
    // was not touched and one set to FALSE.
    EXPECT_EQ(args.cancel == std::optional<BOOL>(TRUE), c.cancelled);
  }
}

// Handled set to TRUE with no window supplied tells the view that the request is dealt with, so
// nothing opens. Left at FALSE, the view would open a popup window of its own.
TEST(WebView2EventsTest, ANewWindowIsHandledWithoutOne) {
  FakeNewWindow args;
  EXPECT_EQ(events::refuseNewWindow(&args), S_OK);
  EXPECT_EQ(args.handled, TRUE);
  EXPECT_FALSE(args.gaveWindow);
}

// readMessage() filters by the sender's address and by the kind of message. From the launcher's
// page a call, a drag note and non-ASCII text all pass, while an object is dropped. The same
// well-formed call is dropped when it comes from another host, and from about:blank too, although
// navigating there is allowed.
TEST(WebView2EventsTest, OnlyThePagesStringMessagesAreDelivered) {
  const std::string call = R"({"id":1,"op":"GetStatus","arg":null})";
  const struct {
    std::string source;
    std::optional<std::string> text;  // nothing: posted as an object
    bool delivered;
  } cases[] = {
      {"https://qor-launcher.invalid/index.html", call, true},
      {"https://qor-launcher.invalid/index.html", R"({"drag":true})", true},
      {"https://qor-launcher.invalid/index.html", "\xc3\xa7\xc3\xa3o \xe2\x9c\x93", true},
      {"https://qor-launcher.invalid/index.html", std::nullopt, false},
      {"https://example.com/index.html", call, false},
      {"https://qor-launcher.invalid.example.com/", call, false},
      {"about:blank", call, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.text.value_or("(object)"));
    FakeMessage args(c.source, c.text);
    std::vector<std::pair<std::string, std::string>> got;
    // A dropped message still returns S_OK, so the callback is the only sign of delivery. The pair
    // stores strings made from the two views, which keeps the checks below independent of how long
    // the views stay valid.
    EXPECT_EQ(
        events::readMessage(&args, [&](std::string_view source,
                                       std::string_view text) { got.emplace_back(source, text); }),
        S_OK);
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, c.source);
      // The row with accents and a tick has to come back byte for byte, through the wide strings
      // that the COM interface uses.
      EXPECT_EQ(got[0].second, *c.text);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// Asks two questions of each failure: whether the page is hit, and whether the view itself is
// gone. The browser process exiting answers yes to both. The page's renderer exiting or hanging
// answers yes and no, so a reload can help. A frame's renderer, the GPU process and a utility
// process answer no to both, and the window need not hear of them.
TEST(WebView2EventsTest, OnlyThePagesOwnProcessesFailingNeedTheWindow) {
  const struct {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    bool page;
    bool viewGone;  // no reload brings the page back
  } cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, true, true},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, true, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, false, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, false, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    FakeFailure args(c.kind);
    EXPECT_EQ(events::pageProcessFailed(&args), c.page);
    EXPECT_EQ(events::browserProcessExited(&args), c.viewGone);
  }
}

// Compares the complete map of values, so a setting that is left out or added fails the test just
// as a wrong value does. A refused setting must fail the whole call, because a view that keeps
// developer tools or host objects on is not the one that was asked for.
TEST(WebView2EventsTest, DeveloperFeaturesAreOffUnlessAskedForAndHostObjectsNever) {
  const std::map<std::string, BOOL> release = {
      {"IsScriptEnabled", TRUE},
      {"IsWebMessageEnabled", TRUE},
      {"AreHostObjectsAllowed", FALSE},
      {"AreDevToolsEnabled", FALSE},
      {"AreDefaultContextMenusEnabled", FALSE},
      {"IsZoomControlEnabled", FALSE},
      {"IsStatusBarEnabled", FALSE},
      {"IsBuiltInErrorPageEnabled", FALSE},
      {"AreBrowserAcceleratorKeysEnabled", FALSE},
  };
  std::map<std::string, BOOL> developer = release;
  for (auto& [name, value] : developer) {
    // Host objects are the one entry that stays FALSE here, so both builds expect them off.
    if (name != "AreHostObjectsAllowed") value = TRUE;
  }
  std::map<std::string, BOOL> older = release;
  // Where the runtime does not have this setting at all, the other eight are enough and the call
  // succeeds. Where it has the setting but refuses it, as in the last row, the call fails.
  older.erase("AreBrowserAcceleratorKeysEnabled");

  const struct {
    const char* name;
    bool developer;
    bool third;
    std::string refused;
    std::optional<std::map<std::string, BOOL>> values;  // nothing: fails
  } cases[] = {
      {"release", false, true, "", release},
      {"development", true, true, "", developer},
      {"older runtime", false, false, "", older},
      {"developer tools refused", false, true, "AreDevToolsEnabled", std::nullopt},
      {"host objects refused", false, true, "AreHostObjectsAllowed", std::nullopt},
      {"browser keys refused", false, true, "AreBrowserAcceleratorKeysEnabled", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSettings settings(c.third, c.refused);
    const Status applied = events::applySettings(&settings, c.developer);
    // Checked before the failing rows leave the loop, so that an early return on a refused setting
    // is also seen to release what it took.
    EXPECT_EQ(settings.references, 1u);
    if (!c.values) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_NE(applied.error().message().find("web view: setting"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    EXPECT_EQ(settings.values, *c.values);
  }
}

// ------------------------------------------------------------------------------------------
// The plumbing: handler objects made from functions, and the owning pointers.

TEST(WebView2ComTest, AHandlerObjectIsACountedComObjectCallingItsFunction) {
  int calls = 0;
  ComPtr<ICoreWebView2ProcessFailedEventHandler> handler =
      makeCallback<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            ++calls;
            // S_FALSE rather than S_OK shows that the function's own result is passed on: a
            // wrapper that answered S_OK by itself would be caught.
            return args == nullptr ? E_POINTER : S_FALSE;
          });
  ASSERT_TRUE(handler);
  FakeFailure args(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  EXPECT_EQ(handler->Invoke(nullptr, &args), S_FALSE);
  EXPECT_EQ(handler->Invoke(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(calls, 2);

  // Its own interface and IUnknown, nothing else; each answer holds a reference.
  ComPtr<IUnknown> unknown = handler.as<IUnknown>(IID_IUnknown);
  EXPECT_TRUE(unknown);
  EXPECT_FALSE(handler.as<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler));
  EXPECT_EQ(handler->AddRef(), 3u);  // the test's, `unknown`'s and this one
  EXPECT_EQ(handler->Release(), 2u);
  unknown.reset();
  // With `unknown` gone, the test's reference and this new one make 2.
  EXPECT_EQ(handler->AddRef(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
}

// A C++ exception must not cross a COM call, whose caller understands nothing but the HRESULT.
// Invoke has to catch it and answer E_FAIL.
TEST(WebView2ComTest, AHandlerThatThrowsFailsTheCallInstead) {
  auto handler = makeCallback<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
        throw std::runtime_error("no");
      });
  EXPECT_EQ(handler->Invoke(nullptr, nullptr), E_FAIL);
}

TEST(WebView2ComTest, AHandlerMayDropTheLastReferenceToItselfWhileItRuns) {
  // As a view that removes the handler (releasing it) from inside the event does.
  ComPtr<ICoreWebView2ProcessFailedEventHandler> handler;
  // The function resets the only owning pointer, so the count would fall to zero in the middle of
  // the call if nothing inside Invoke held the object. Reading `keep` after the reset would then
  // touch freed memory.
  bool after = false;
  handler = makeCallback<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [&handler, &after, keep = std::make_shared<int>(7)](ICoreWebView2*,
                                                          ICoreWebView2ProcessFailedEventArgs*) {
        handler.reset();
        // The object, and what the function holds, are still there until the call returns.
        after = *keep == 7;
        return S_OK;
      });
  // A raw pointer adds no reference, so the test does not itself keep the object alive during the
  // call.
  ICoreWebView2ProcessFailedEventHandler* raw = handler.get();
  EXPECT_EQ(raw->Invoke(nullptr, nullptr), S_OK);
  EXPECT_TRUE(after);
  EXPECT_FALSE(handler);
}

// Follows the count from the fake's own 1 through each operation: retain gives 2, a copy 3, a move
// leaves 3, and assigning a copy gives 4. At the end of the block `first` and `copy` are still
// full, and their destructors bring the count from 3 back to 1.
TEST(WebView2ComTest, OwningPointersReleaseOnEveryPath) {
  FakeFailure object(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  {
    auto first = ComPtr<ICoreWebView2ProcessFailedEventArgs>::retain(&object);
    EXPECT_EQ(object.references(), 2u);
    ComPtr<ICoreWebView2ProcessFailedEventArgs> copy = first;
    EXPECT_EQ(object.references(), 3u);
    ComPtr<ICoreWebView2ProcessFailedEventArgs> moved = std::move(copy);
    EXPECT_EQ(object.references(), 3u);
    copy = moved;  // assigned over an empty one
    EXPECT_EQ(object.references(), 4u);
    copy = std::move(moved);  // assigned over a full one: its reference goes
    EXPECT_EQ(object.references(), 3u);
    // An out-parameter drops what was held before the call fills it.
    EXPECT_EQ(object.QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs,
                                    reinterpret_cast<void**>(first.put())),
              S_OK);
    // put() lets go of the old reference, 3 to 2, and QueryInterface adds one, 2 to 3. Without the
    // release this would read 4.
    EXPECT_EQ(object.references(), 3u);
    // A query for an interface the object lacks has to give an empty pointer and leave the count
    // alone.
    EXPECT_FALSE(first.as<ICoreWebView2Settings>(IID_ICoreWebView2Settings));
    EXPECT_EQ(object.references(), 3u);
  }
  EXPECT_EQ(object.references(), 1u);

  CoTaskString text;
  *text.put() = coTaskCopy("first");
  *text.put() = coTaskCopy("second");  // the first is freed, not leaked
  EXPECT_EQ(text.view(), L"second");
}

}  // namespace
}  // namespace qor::shell::webview2
