/*
 * Applies the rules of webview2_page.h to the arguments of WebView2 events: requests are answered
 * from memory, navigations vetted, new windows suppressed and string messages passed on. The
 * functions keep no state between calls; the environment and the message sink come in as
 * arguments. Strings received from COM are owned by CoTaskString and narrowed before a rule sees
 * them. applySettings is not tied to an event: it configures a view while it is being set up and
 * reports through Status instead of an HRESULT.
 */
#include "shell/webview2/webview2_events.h"

#include <shlwapi.h>

#include <string>

#include "base/win32.h"
#include "shell/webview2/web_view_port.h"
#include "shell/webview2/webview2_com.h"
#include "shell/webview2/webview2_page.h"

namespace qor::shell::webview2::events {
namespace {

std::string narrowed(const CoTaskString& text) { return win32::narrow(text.view()); }

}  // namespace

HRESULT answerRequest(ICoreWebView2Environment* environment,
                      ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (environment == nullptr || args == nullptr) return E_POINTER;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoTaskString uri;
  CoTaskString method;
  if (FAILED(request->get_Uri(uri.put())) || FAILED(request->get_Method(method.put()))) {
    return S_OK;
  }
  const std::string target = narrowed(uri);
  // Returning S_OK without put_Response is what leaves a data: or blob: request to the view.
  if (!answersRequest(target)) return S_OK;
  const PageResponse answer = respond(narrowed(method), target, kPageOrigin);

  // The stream holds its own copy of the bytes: the view may read them after this returns.
  ComPtr<IStream> body = ComPtr<IStream>::adopt(::SHCreateMemStream(
      reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  auto reason = win32::widen(answer.reason);
  auto headers = win32::widen(answer.headers);
  if (!body || !reason || !headers) return E_OUTOFMEMORY;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = environment->CreateWebResourceResponse(
      body.get(), answer.status, reason->c_str(), headers->c_str(), response.put());
  if (FAILED(made)) return made;
  if (!response) return E_POINTER;
  return args->put_Response(response.get());
}

HRESULT vetNavigation(ICoreWebView2NavigationStartingEventArgs* args) {
  if (args == nullptr) return E_POINTER;
  CoTaskString uri;
  // A URI that cannot be read counts as not allowed, because && stops before mayNavigate is asked.
  const bool allowed =
      SUCCEEDED(args->get_Uri(uri.put())) && mayNavigate(narrowed(uri), kPageOrigin);
  if (!allowed) return args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT refuseNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (args == nullptr) return E_POINTER;
  // Setting Handled without supplying a window keeps the runtime from opening a popup of its own.
  return args->put_Handled(TRUE);
}

HRESULT readMessage(ICoreWebView2WebMessageReceivedEventArgs* args, const MessageSink& deliver) {
  if (args == nullptr) return E_POINTER;
  CoTaskString source;
  if (FAILED(args->get_Source(source.put()))) return S_OK;
  const std::string from = narrowed(source);
  // The origin is checked before the text is fetched, so a foreign document's message is dropped
  // unread.
  if (!isUnderOrigin(from, kPageOrigin)) return S_OK;
  // Anything but a string (an object posted without JSON.stringify) fails here.
  CoTaskString text;
  // text.empty() means a null pointer here, not a zero-length string: a posted "" is still
  // delivered.
  if (FAILED(args->TryGetWebMessageAsString(text.put())) || text.empty()) return S_OK;
  // Both views point at strings that end with this function, so the sink must copy whatever it
  // keeps.
  if (deliver) deliver(from, narrowed(text));
  return S_OK;
}

bool pageProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
  if (args == nullptr) return false;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return false;
  // A browser exit counts here too. The port asks this first, then browserProcessExited to choose
  // between its two handlers.
  return kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
         kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
         kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
}

bool browserProcessExited(ICoreWebView2ProcessFailedEventArgs* args) {
  if (args == nullptr) return false;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return false;
  return kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
}

Status applySettings(ICoreWebView2Settings* settings, bool developer) {
  if (settings == nullptr) return fail("web view: no settings");
  const BOOL on = developer ? TRUE : FALSE;
  // Building the list runs every setter in order; only then does the loop look at the results, so
  // the error names the first setting that failed even though later ones were tried.
  const std::pair<HRESULT, const char*> set[] = {
      {settings->put_IsScriptEnabled(TRUE), "script"},
      {settings->put_IsWebMessageEnabled(TRUE), "messages"},
      {settings->put_AreHostObjectsAllowed(FALSE), "host objects"},
      {settings->put_AreDevToolsEnabled(on), "developer tools"},
      {settings->put_AreDefaultContextMenusEnabled(on), "context menu"},
      {settings->put_IsZoomControlEnabled(on), "zoom"},
      {settings->put_IsStatusBarEnabled(on), "status bar"},
      // The page comes from memory: the browser's own error page would tell a player nothing
      // they could act on.
      {settings->put_IsBuiltInErrorPageEnabled(on), "error page"},
  };
  for (const auto& [result, what] : set) {
    if (FAILED(result)) {
      return fail(win32::errorOf(std::string("web view: setting ") + what,
                                 static_cast<std::uint32_t>(result)));
    }
  }
  // Reload, find, print and the like from the keyboard, on runtimes that know the setting.
  ComPtr<ICoreWebView2Settings> owned = ComPtr<ICoreWebView2Settings>::retain(settings);
  // A runtime without this interface gives an empty pointer and is passed over without an error.
  // One that has it but refuses the value makes the whole call fail.
  if (auto third = owned.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    if (HRESULT r = third->put_AreBrowserAcceleratorKeysEnabled(on); FAILED(r)) {
      return fail(win32::errorOf("web view: setting browser keys", static_cast<std::uint32_t>(r)));
    }
  }
  return {};
}

}  // namespace qor::shell::webview2::events
