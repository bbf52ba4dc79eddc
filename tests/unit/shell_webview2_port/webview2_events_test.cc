// What the real port does with the view's events and settings, and the COM plumbing under it,
// driven with fake event arguments: no web view runtime is needed. Every fake counts its
// references, so that a reference the port forgets to release fails the test.
#include "shell/webview2/webview2_events.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/win32.h"
#include "shell/assets.h"
#include "shell/webview2/webview2_com.h"

namespace qor::shell::webview2 {
namespace {

// A COM object answering for `Interface` (and IUnknown). Made with one reference, the test's.
template <typename Interface>
class Fake : public Interface {
 public:
  explicit Fake(const IID& iid) : iid_(iid) {}
  virtual ~Fake() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }
  // Stack objects: the test checks they are back to its own one reference.
  ULONG references() const { return references_; }

 private:
  const IID iid_;
  ULONG references_ = 1;
};

LPWSTR coTaskCopy(std::string_view text) {
  const std::wstring wide = *win32::widen(text);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  return copy;
}

std::string readStream(IStream* stream) {
  std::string bytes;
  char buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
  return bytes;
}

class FakeRequest : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  FakeRequest(std::string method, std::string uri)
      : Fake(IID_ICoreWebView2WebResourceRequest),
        method_(std::move(method)),
        uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coTaskCopy(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = coTaskCopy(method_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }

 private:
  std::string method_;
  std::string uri_;
};

class FakeResponse : public Fake<ICoreWebView2WebResourceResponse> {
 public:
  FakeResponse(int status, std::string reason, std::string headers, std::string body)
      : Fake(IID_ICoreWebView2WebResourceResponse),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)),
        body(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

  int status;
  std::string reason;
  std::string headers;
  std::string body;
};

// Makes responses as the runtime does: from a stream it reads (and keeps a reference to).
class FakeEnvironment : public Fake<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : Fake(IID_ICoreWebView2Environment) {}
  ~FakeEnvironment() override {
    for (auto* response : responses) response->Release();
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    auto* made = new FakeResponse(status, win32::narrow(reason), win32::narrow(headers),
                                  readStream(content));
    responses.push_back(made);
    made->AddRef();
    *response = made;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
      ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
    return E_NOTIMPL;
  }

  std::vector<FakeResponse*> responses;
};

class FakeResourceArgs : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(FakeRequest* request)
      : Fake(IID_ICoreWebView2WebResourceRequestedEventArgs), request_(request) {}
  ~FakeResourceArgs() override {
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    given->AddRef();
    if (response != nullptr) response->Release();
    response = given;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override {
    return E_NOTIMPL;
  }

  ICoreWebView2WebResourceResponse* response = nullptr;

 private:
  FakeRequest* request_;
};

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
    EXPECT_EQ(request.references(), 1u);
    if (!c.status) {
      EXPECT_EQ(args.response, nullptr);
      EXPECT_TRUE(environment.responses.empty());
      continue;
    }
    ASSERT_EQ(environment.responses.size(), 1u);
    const FakeResponse& response = *environment.responses[0];
    EXPECT_EQ(args.response, environment.responses[0]);
    // Ours (in the environment's list), the one put on the arguments: none left by the port.
    EXPECT_EQ(response.references(), 2u);
    EXPECT_EQ(response.status, *c.status);
    EXPECT_NE(response.headers.find("Content-Type: " + c.type + "\r\n"), std::string::npos)
        << response.headers;
    EXPECT_NE(response.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    if (*c.status == 200) {
      EXPECT_EQ(response.reason, "OK");
      EXPECT_EQ(response.body, index->bytes);
    } else {
      EXPECT_FALSE(response.body.empty());
    }
  }
}

class FakeNavigation : public Fake<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigation(std::optional<std::string> uri)
      : Fake(IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    if (!uri_) return E_FAIL;
    *uri = coTaskCopy(*uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }

  std::optional<BOOL> cancel;

 private:
  std::optional<std::string> uri_;
};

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
    EXPECT_EQ(events::vetNavigation(&args), S_OK);
    EXPECT_EQ(args.cancel == std::optional<BOOL>(TRUE), c.cancelled);
  }
}

class FakeNewWindow : public Fake<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindow() : Fake(IID_ICoreWebView2NewWindowRequestedEventArgs) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    gaveWindow = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override {
    return E_NOTIMPL;
  }

  BOOL handled = FALSE;
  bool gaveWindow = false;
};

TEST(WebView2EventsTest, ANewWindowIsHandledWithoutOne) {
  FakeNewWindow args;
  EXPECT_EQ(events::refuseNewWindow(&args), S_OK);
  EXPECT_EQ(args.handled, TRUE);
  EXPECT_FALSE(args.gaveWindow);
}

class FakeMessage : public Fake<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessage(std::string source, std::optional<std::string> text)
      : Fake(IID_ICoreWebView2WebMessageReceivedEventArgs),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
    *value = coTaskCopy(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) override { return E_NOTIMPL; }
  // As the runtime does for a message that is no string.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
    if (!text_) {
      *value = nullptr;
      return E_INVALIDARG;
    }
    *value = coTaskCopy(*text_);
    return S_OK;
  }

 private:
  std::string source_;
  std::optional<std::string> text_;
};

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
    EXPECT_EQ(
        events::readMessage(&args, [&](std::string_view source,
                                       std::string_view text) { got.emplace_back(source, text); }),
        S_OK);
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, c.source);
      EXPECT_EQ(got[0].second, *c.text);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

class FakeFailure : public Fake<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FakeFailure(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : Fake(IID_ICoreWebView2ProcessFailedEventArgs), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    *value = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

TEST(WebView2EventsTest, OnlyThePagesOwnProcessesFailingNeedTheWindow) {
  const struct {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    bool page;
  } cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, true},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, true},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, false},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    FakeFailure args(c.kind);
    EXPECT_EQ(events::pageProcessFailed(&args), c.page);
  }
}

// Settings as a runtime that knows the browser-keys setting has them, or (without `third`) an
// older one; `refused` names a setting whose put fails.
class FakeSettings : public ICoreWebView2Settings3 {
 public:
  FakeSettings(bool third, std::string refused) : third_(third), refused_(std::move(refused)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Settings) ||
        (third_ && (IsEqualIID(riid, IID_ICoreWebView2Settings2) ||
                    IsEqualIID(riid, IID_ICoreWebView2Settings3)))) {
      *out = static_cast<ICoreWebView2Settings3*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

#define QOR_FAKE_SETTING(Name)                                 \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    *value = values.count(#Name) ? values[#Name] : TRUE;       \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
    if (refused_ == #Name) return E_ACCESSDENIED;              \
    values[#Name] = value;                                     \
    return S_OK;                                               \
  }
  QOR_FAKE_SETTING(IsScriptEnabled)
  QOR_FAKE_SETTING(IsWebMessageEnabled)
  QOR_FAKE_SETTING(AreDefaultScriptDialogsEnabled)
  QOR_FAKE_SETTING(IsStatusBarEnabled)
  QOR_FAKE_SETTING(AreDevToolsEnabled)
  QOR_FAKE_SETTING(AreDefaultContextMenusEnabled)
  QOR_FAKE_SETTING(AreHostObjectsAllowed)
  QOR_FAKE_SETTING(IsZoomControlEnabled)
  QOR_FAKE_SETTING(IsBuiltInErrorPageEnabled)
  QOR_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef QOR_FAKE_SETTING
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { return E_NOTIMPL; }

  std::map<std::string, BOOL> values;
  ULONG references = 1;

 private:
  bool third_;
  std::string refused_;
};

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
    if (name != "AreHostObjectsAllowed") value = TRUE;
  }
  std::map<std::string, BOOL> older = release;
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
  EXPECT_EQ(handler->AddRef(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
}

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
  ICoreWebView2ProcessFailedEventHandler* raw = handler.get();
  EXPECT_EQ(raw->Invoke(nullptr, nullptr), S_OK);
  EXPECT_TRUE(after);
  EXPECT_FALSE(handler);
}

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
    EXPECT_EQ(object.references(), 3u);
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
