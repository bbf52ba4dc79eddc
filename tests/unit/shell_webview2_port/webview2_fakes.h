// Fake WebView2 objects for the port's tests: event arguments, settings, and the runtime's
// environment, each counting its references so that a reference the port forgets to release
// fails a test.
#pragma once

#include <WebView2.h>
#include <shlwapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win32.h"

namespace qor::shell::webview2::fakes {

// A COM object answering for `Interface` (and IUnknown). Made with one reference, the test's.
template <typename Interface>
class Fake : public Interface {
 public:
  // The given iid must be the one of `Interface` itself, since QueryInterface hands out an
  // `Interface*` for it. It is kept as a copy, so it need not outlive the constructor.
  explicit Fake(const IID& iid) : iid_(iid) {}
  virtual ~Fake() = default;

  // Only two ids are answered: IUnknown and the one from the constructor. Any other, a later
  // version of the same interface included, gets null and E_NOINTERFACE, so the port meets a
  // runtime without those newer interfaces. A fake that must answer for a chain of versions cannot
  // use this base; FakeSettings and FakeController write their own.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out carries a reference that the caller must release, as COM requires.
      // A query the port never balances shows up as a count above one.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // A plain counter, not an interlocked one, so a fake must be used from one thread at a time.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Reaching zero deletes nothing, because fakes live on the stack or as members of other fakes.
  // Counting is all it does: starting at 1, two AddRefs and one Release leave 2, and a test
  // expecting 1 fails.
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }
  // Stack objects: the test checks they are back to its own one reference.
  ULONG references() const { return references_; }

 private:
  // Set once and never changed, so an object answers for the same interface during its whole life.
  const IID iid_;
  ULONG references_ = 1;
};

// Returns strings the way COM getters do: in memory from CoTaskMemAlloc, which the caller owns and
// frees with CoTaskMemFree. The text must be convertible by win32::widen, whose result is
// dereferenced unchecked.
inline LPWSTR coTaskCopy(std::string_view text) {
  const std::wstring wide = *win32::widen(text);
  // The extra element is for the terminating null, which the copy below takes along from c_str().
  // For "abc" that is 3 + 1 = 4 characters, or 8 bytes with the two-byte wchar_t of Windows.
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  return copy;
}

// Collects what is left of the stream from its current position; it does not seek to the start
// first. The stream must not be null. A failed read ends the loop and what was read before it is
// returned, so a failure looks like a shorter body.
inline std::string readStream(IStream* stream) {
  std::string bytes;
  char buffer[4096];
  // The loop needs the byte count as well as the result, because a stream at its end may still
  // report success (S_FALSE counts as one) with nothing read. A 10000-byte body comes as 4096,
  // 4096 and 1808 bytes, and the next read gives 0 and stops.
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
  return bytes;
}

// A request with a fixed method and address, handed to the port through FakeResourceArgs. Content
// and headers answer E_NOTIMPL, so port code that starts to depend on them sees a failed call
// rather than made-up data.
class FakeRequest : public Fake<ICoreWebView2WebResourceRequest> {
 public:
  FakeRequest(std::string method, std::string uri)
      : Fake(IID_ICoreWebView2WebResourceRequest),
        method_(std::move(method)),
        uri_(std::move(uri)) {}
  // Each call makes a fresh copy that the caller must free, so the port may ask more than once
  // without disturbing the stored string.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = coTaskCopy(uri_);
    return S_OK;
  }
  // The interface is abstract, so each of its methods needs an override before a fake can be made.
  // Those that the fakes do not support return E_NOTIMPL and leave any out parameters untouched.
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

// What FakeEnvironment makes for the port. The interface's own getters are not implemented; a test
// reads the public fields instead, which hold the values the port passed to
// CreateWebResourceResponse.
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
  // The bytes drained from the content stream when the response was made, so later changes to that
  // stream do not show here.
  std::string body;
};

// Makes responses as the runtime does: from a stream it reads (and keeps a reference to).
class FakeEnvironment : public Fake<ICoreWebView2Environment> {
 public:
  FakeEnvironment() : Fake(IID_ICoreWebView2Environment) {}
  // Gives up the references the environment holds itself: one on each response it made, and one on
  // a controller handler that the test never finished. The handler is dropped without being
  // invoked.
  ~FakeEnvironment() override {
    for (auto* response : responses) response->Release();
    if (pendingController != nullptr) pendingController->Release();
  }
  // Kept until the test finishes it (FakeRuntime::finishController).
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Only one controller request can wait at a time. A second one is refused before any reference
    // is taken, so the first handler stays in place and the refused one is left as it came.
    if (pendingController != nullptr) return E_UNEXPECTED;
    // The request outlives this call, so the handler needs a reference of its own until
    // finishController has invoked it. Without it the port could release its last reference on
    // return and leave a dangling pointer here.
    handler->AddRef();
    pendingController = handler;
    controllerParent = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    // The strings and the whole stream are copied during the call, so the response does not depend
    // on the port's buffers afterwards. The content stream must not be null, as readStream uses it
    // directly.
    auto* made = new FakeResponse(status, win32::narrow(reason), win32::narrow(headers),
                                  readStream(content));
    // The list keeps the reference the response was made with, so the test can still inspect it
    // after the port has let go.
    responses.push_back(made);
    // This second reference is the caller's. The count goes from 1 to 2 here and returns to 1 when
    // the port releases its pointer, unless a FakeResourceArgs holds the response too.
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

  // In the order they were made, so the last one belongs to the port's latest call.
  std::vector<FakeResponse*> responses;
  // Null while no controller is being asked for. FakeRuntime::finishController takes the handler
  // out of here, together with the duty to release it.
  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* pendingController = nullptr;
  HWND controllerParent = nullptr;
};

// Arguments of one resource request: the port reads the request from them and puts its response
// back, and the test looks at `response` afterwards.
class FakeResourceArgs : public Fake<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // The request is borrowed and no reference is taken, so it must outlive these arguments. That
  // keeps its count a measure of what the port holds alone.
  explicit FakeResourceArgs(FakeRequest* request)
      : Fake(IID_ICoreWebView2WebResourceRequestedEventArgs), request_(request) {}
  ~FakeResourceArgs() override {
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // The reference belongs to the caller. If the port does not release it, the request's count
    // stays above one after the handler returns.
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
    // The new response gets its reference before the old one loses its own, so putting the same
    // response twice cannot drop the count to zero in between. `given` must not be null.
    given->AddRef();
    if (response != nullptr) response->Release();
    response = given;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT*) override {
    return E_NOTIMPL;
  }

  // Null means that the port put no response, which a test can tell apart from a response with an
  // error status. A reference is held while it is set.
  ICoreWebView2WebResourceResponse* response = nullptr;

 private:
  FakeRequest* request_;
};

// Arguments of a navigation about to start. The test passes them to the port's handler and then
// reads from `cancel` what the port decided.
class FakeNavigation : public Fake<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit FakeNavigation(std::optional<std::string> uri)
      : Fake(IID_ICoreWebView2NavigationStartingEventArgs), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    // Made without an address, the fake fails the call and leaves `*uri` as it was, which lets a
    // test see what the port does when it cannot learn the target.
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

  // Empty until the port calls put_Cancel, so a test can tell a port that said FALSE from one that
  // never answered. If it is called again, the last value stays.
  std::optional<BOOL> cancel;

 private:
  std::optional<std::string> uri_;
};

// Arguments of a page's wish for a new window. They record whether the port marked the event as
// handled and whether it supplied a view of its own; the two are independent, and neither sets the
// other.
class FakeNewWindow : public Fake<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  FakeNewWindow() : Fake(IID_ICoreWebView2NewWindowRequestedEventArgs) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) override { return E_NOTIMPL; }
  // Only the fact of the call is noted. The view is neither kept nor given a reference, and a null
  // argument counts as a call too.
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

  // Starts as FALSE, so this field does not tell a port that never answered from one that put
  // FALSE.
  BOOL handled = FALSE;
  bool gaveWindow = false;
};

// A message from the page, with the address it came from. A `text` without a value stands for a
// message that is not a string, while an empty string is still a string and is returned with S_OK.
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
    // The out pointer is set to null before failing, so a caller that frees it whatever the result
    // passes null to CoTaskMemFree, which does nothing.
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

// Arguments of a process failure. They carry nothing but the kind chosen by the test, through
// which the port can be shown one failure after another.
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

// Settings as a runtime that knows the browser-keys setting has them, or (without `third`) an
// older one; `refused` names a setting whose put fails.
class FakeSettings : public ICoreWebView2Settings3 {
 public:
  FakeSettings(bool third, std::string refused) : third_(third), refused_(std::move(refused)) {}
  // Replaces the refused name, so one setting at most is refused at a time. Because it can be
  // called later, a test can change the answer on the settings object inside an existing FakeView.
  void refuse(std::string name) { refused_ = std::move(name); }

  // One pointer serves for each id accepted here, because the settings interfaces extend one
  // another in a single line.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Without `third` only the first version is admitted, although the object has the methods of
    // all three. A query for ICoreWebView2Settings3 then gets E_NOINTERFACE and must be coped with
    // by the port.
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

// Makes the getter and putter of one BOOL setting, keyed in `values` by its bare name. A setting
// never put reads as TRUE. A refused put returns E_ACCESSDENIED before storing, so the old value
// stays: with "AreDevToolsEnabled" refused, putting FALSE fails and the getter still says TRUE.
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
  // The names must match the interface's methods exactly, since they become part of the overriding
  // functions. The same spelling is what `refused` and the keys of `values` are compared with.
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

  // Holds only settings that were put with success. The getters look before they read and add no
  // entry, so a missing key means the port never managed to set it.
  std::map<std::string, BOOL> values;
  ULONG references = 1;

 private:
  bool third_;
  std::string refused_;
};

// The event handlers a fake view holds, by event name: each holds a reference until removed.
class HandlerTable {
 public:
  ~HandlerTable() {
    // Handlers the port did not remove are released here. A test that wants to prove the port
    // cleaned up must therefore look at size() before the table goes away.
    for (auto& [name, entry] : entries_) entry.second->Release();
  }
  // Takes its own reference to the handler and gives back a token for remove(). On refusal no
  // reference is taken and the token is not written.
  HRESULT add(const std::string& name, IUnknown* handler, EventRegistrationToken* token) {
    if (entries_.count(name)) return E_UNEXPECTED;  // the port registers each event once
    handler->AddRef();
    // Numbers start at 1 and are shared by all events, so a zeroed token matches nothing. They are
    // not reused: if an event gets 1, is removed and is added again, it gets 2, and the old token
    // cannot remove the new handler.
    token->value = ++last_;
    entries_[name] = {token->value, handler};
    return S_OK;
  }
  // Both the name and the token must fit. With "ProcessFailed" registered under 2, removing it
  // with token 1 leaves it in place and still returns S_OK, so a mistake shows only in size() or
  // get(), not in the result.
  HRESULT remove(const std::string& name, EventRegistrationToken token) {
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second.first != token.value) return S_OK;
    IUnknown* handler = found->second.second;
    // The pointer is copied out first because erasing invalidates `found`. The entry goes before
    // the release, since a final release may run the handler's destructor, which then finds the
    // table already up to date.
    entries_.erase(found);
    handler->Release();
    return S_OK;
  }
  // The handler of `name`, or null; the caller borrows it.
  template <typename Handler>
  Handler* get(const std::string& name) const {
    // The cast is unchecked: `Handler` must be the interface type under which this name was added.
    // The pointer is good only while the registration lasts, unless the caller adds a reference of
    // its own.
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : static_cast<Handler*>(found->second.second);
  }
  // The number of events with a handler at present; zero once the port has removed each one it
  // added.
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::pair<std::int64_t, IUnknown*>> entries_;
  std::int64_t last_ = 0;
};

// A view as the runtime gives one: it records what the port asks of it.
class FakeView : public Fake<ICoreWebView2> {
 public:
  // Starts with settings that know all three versions.
  FakeView() : Fake(IID_ICoreWebView2), settings(true, "") {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    // The settings are a member of the view but count their own references, so a leak of them
    // shows in settings.references and not in the view's count.
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  // Only records the address. No event is raised, so a test that wants NavigationStarting to
  // happen must get the handler from `handlers` and invoke it with a FakeNavigation.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigated.push_back(win32::narrow(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    // The string is the key shared by add, remove and the test's lookup through handlers.get(), so
    // all three must spell it alike. The other supported events follow the same pattern.
    return handlers.add("NavigationStarting", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    return handlers.remove("NavigationStarting", token);
  }
  // Events the fake does not support refuse registration: the handler gets no reference, the token
  // is not written, and the table's size does not change.
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                    EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return handlers.add("ProcessFailed", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return handlers.remove("ProcessFailed", token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    ++reloads;
    return S_OK;
  }
  // The JSON is stored as it came, without being parsed, so malformed text is accepted here and
  // must be caught by the test's own comparison.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted.push_back(win32::narrow(json));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    return handlers.add("WebMessageReceived", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return handlers.remove("WebMessageReceived", token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    return handlers.add("NewWindowRequested", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return handlers.remove("NewWindowRequested", token);
  }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                                       EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    return handlers.add("WebResourceRequested", handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return handlers.remove("WebResourceRequested", token);
  }
  // Filters are kept in order, duplicates included, but never applied. A test invokes the
  // WebResourceRequested handler itself, whatever address its request has.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    filters.emplace_back(win32::narrow(uri), context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }

  FakeSettings settings;
  HandlerTable handlers;
  std::vector<std::pair<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
  std::vector<std::string> navigated;
  std::vector<std::string> posted;
  int reloads = 0;
};

// The view's controller, with the background colour of newer runtimes.
class FakeController : public ICoreWebView2Controller2 {
 public:
  // Accepts both controller versions through one pointer, since the second extends the first. This
  // is why the class does its own counting instead of using Fake, which answers for a single
  // interface.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2Controller) ||
        IsEqualIID(riid, IID_ICoreWebView2Controller2)) {
      *out = static_cast<ICoreWebView2Controller2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  // Counts the call and does nothing more: handlers stay registered and no reference is dropped.
  // The test can thus check the number of closes and the port's own cleanup separately.
  HRESULT STDMETHODCALLTYPE Close() override {
    ++closes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // The view counts for itself. Releasing the controller does not release the view, so the port
    // has to balance both.
    view.AddRef();
    *out = &view;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
    background = value;
    return S_OK;
  }

  ULONG references = 1;
  FakeView view;
  // These three are empty until the port sets them, so a test can tell a value that was put from
  // one that never was. Later puts overwrite earlier ones.
  std::optional<BOOL> visible;
  std::optional<RECT> bounds;
  std::optional<COREWEBVIEW2_COLOR> background;
  int closes = 0;
};

// The runtime behind the loader's two entry points, which are plain functions: one runtime at a
// time. Its answers wait until the test gives them, as the real one answers later through the
// window's messages.
class FakeRuntime {
 public:
  // Makes this object the one that the static entry points reach, so it must exist before the port
  // calls create().
  FakeRuntime() { current() = this; }
  // A copy would share the pending handler's single reference and release it twice, and current()
  // would still point at the first object.
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  ~FakeRuntime() {
    // A request the test left unfinished is released without being invoked. A pending controller
    // request is dropped by the environment's own destructor.
    if (pendingEnvironment != nullptr) pendingEnvironment->Release();
    current() = nullptr;
  }

  // Has the signature of the loader's function for making an environment, so it can be passed in
  // its place. It needs a live FakeRuntime. The handler is never invoked from here; it waits for
  // finishEnvironment.
  static HRESULT STDAPICALLTYPE
  create(PCWSTR, PCWSTR dataFolder, ICoreWebView2EnvironmentOptions*,
         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    FakeRuntime* runtime = current();
    // Recorded before the refusal is checked, so a test can see which folder was asked for even
    // when the call fails.
    runtime->dataFolder = win32::narrow(dataFolder);
    // A refusal is immediate: the handler gets no reference and will not be invoked, so the port
    // has to report the failure from the return value alone.
    if (FAILED(runtime->refuse)) return runtime->refuse;
    handler->AddRef();
    runtime->pendingEnvironment = handler;
    return S_OK;
  }
  // Does not use the current runtime and always succeeds. The caller frees the string.
  static HRESULT STDAPICALLTYPE version(PCWSTR, LPWSTR* out) {
    *out = coTaskCopy("120.0.2210.91");
    return S_OK;
  }

  // The environment is made (or not): the port's handler hears it.
  void finishEnvironment(HRESULT result) {
    // The slot is emptied before the call, so a handler that asks again from within Invoke stores
    // its new request without having it wiped afterwards. A request must be pending, as the
    // handler is used unchecked.
    auto* handler = std::exchange(pendingEnvironment, nullptr);
    // The environment is lent for the duration of the call, so the port must add a reference to
    // keep it. With a failing result it gets null, as from the real runtime.
    handler->Invoke(result, SUCCEEDED(result) ? &environment : nullptr);
    // Gives back the reference taken in create(). It comes after Invoke so that the handler stays
    // alive while it runs.
    handler->Release();
  }
  // The view is made (or not).
  void finishController(HRESULT result) {
    // Works only after the port has called CreateCoreWebView2Controller on the environment, which
    // needs finishEnvironment to have succeeded first. Clearing the slot beforehand matters here
    // too: a handler that retries from within Invoke would otherwise get E_UNEXPECTED.
    auto* handler = std::exchange(environment.pendingController, nullptr);
    handler->Invoke(result, SUCCEEDED(result) ? &controller : nullptr);
    handler->Release();
  }

  // Members are destroyed in reverse order, so the controller, with its view and the handlers
  // still registered there, goes before the environment.
  FakeEnvironment environment;
  FakeController controller;
  std::string dataFolder;
  // Set it to a failing HRESULT to make create() fail at once. Success codes other than S_OK do
  // not refuse, because the check is FAILED().
  HRESULT refuse = S_OK;
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pendingEnvironment = nullptr;

 private:
  // Returns a reference so that the constructor and destructor can assign through it. As a static
  // inside a function it needs no definition in a source file, and all files that include this
  // header share one pointer.
  static FakeRuntime*& current() {
    static FakeRuntime* runtime = nullptr;
    return runtime;
  }
};

}  // namespace qor::shell::webview2::fakes
