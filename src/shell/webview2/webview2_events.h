// What the real port does with each of the view's events, apart from the port itself so that
// the COM handling runs in tests with fake event arguments (no runtime is needed for them).
// Needs the SDK's WebView2.h; the window's logic never includes this.
#pragma once

#include <WebView2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "shell/webview2/web_view_port.h"

namespace qor::shell::webview2::events {

// Answers one request of the view: the page's embedded files from memory, 404 for any other
// web request, 405 for anything but GET (see webview2_page.h); data: and blob: requests are
// left to the view. The response is made with `environment`.
HRESULT answerRequest(ICoreWebView2Environment* environment,
                      ICoreWebView2WebResourceRequestedEventArgs* args);

// Cancels a navigation anywhere but the page's origin (and about:blank), or one whose target
// cannot be read.
HRESULT vetNavigation(ICoreWebView2NavigationStartingEventArgs* args);

// Marks a new window as handled without giving one: window.open and target=_blank open nothing.
HRESULT refuseNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args);

// Hands a message the page posted as a string to `deliver` with its source document's URI.
// Messages that are no strings, and those from any other origin than the page's, are dropped.
using MessageSink = std::function<void(std::string_view source, std::string_view text)>;
HRESULT readMessage(ICoreWebView2WebMessageReceivedEventArgs* args, const MessageSink& deliver);

// True when the failed process is the page's renderer or the browser itself, which the page
// needs a reload for; the others (a frame's, the GPU's, a utility's) the runtime brings back.
bool pageProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);

// True when the failed process is the browser itself: the view went with it, and a reload
// cannot bring the page back.
bool browserProcessExited(ICoreWebView2ProcessFailedEventArgs* args);

// Turns the settings off that let a user look inside the page or leave it (developer tools, the
// context menu, zoom, the status bar, the browser's keys and error page) unless `developer`;
// host objects are never allowed. Fails when one of them cannot be set: the view must not run
// with developer tools it was asked to go without.
Status applySettings(ICoreWebView2Settings* settings, bool developer);

}  // namespace qor::shell::webview2::events

namespace qor::shell::webview2::detail {

// The loader's two entry points.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The engine over the loader's entry points: the linked loader's, or a fake runtime's in tests.
std::unique_ptr<WebViewEngine> engineOver(CreateEnvironmentFn create, VersionFn version);

}  // namespace qor::shell::webview2::detail
