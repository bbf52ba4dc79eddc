// Fake WebView2 objects for the port's tests: event arguments, settings, and the runtime's
// environment, each counting its references so that a reference the port forgets to release
// fails a test.
#pragma once

#include <WebView2.h>
#include <shlwapi.h>
#include <windows.h>

#include <algorithm>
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

inline LPWSTR coTaskCopy(std::string_view text) {
  const std::wstring wide = *win32::widen(text);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  return copy;
}

inline std::string readStream(IStream* stream) {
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

}  // namespace qor::shell::webview2::fakes
