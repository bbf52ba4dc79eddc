/*
 * Runs a web view through WebView2's asynchronous start: Port::create asks the loader for an
 * environment, its completion asks for a controller, and that completion sets up the view,
 * registers the event handlers and navigates to the page. Port and callbacks meet in one State,
 * owned by the port and held weakly by the callbacks that need it. Its flags let the ready handler
 * run at most once and teardown happen once. Bounds and visibility given before the controller
 * exists are stored and applied during set-up. Engine makes the ports and reads the runtime's
 * version through the same pair of loader functions.
 */
#include "shell/webview2/webview2_port.h"

// clang-format off
#include <windows.h>
#include <WebView2.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "base/win32.h"
#include "shell/webview2/webview2_com.h"
#include "shell/webview2/webview2_events.h"

namespace qor::shell::webview2 {
namespace {

using detail::CreateEnvironmentFn;
using detail::VersionFn;

// An HRESULT as an Error: a Win32 error code inside one keeps its meaning (a missing file is
// kNotExist), others are named by the system's text for them.
Error hresultError(std::string_view context, HRESULT result) {
  const auto code = static_cast<std::uint32_t>(result);
  // For example 0x80070002 has the Win32 facility and code 2 (ERROR_FILE_NOT_FOUND), so errorOf
  // gets 2. E_FAIL, 0x80004005, has another facility and is passed whole.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
    return win32::errorOf(context, HRESULT_CODE(result));
  }
  return win32::errorOf(context, code);
}

std::string narrowed(const CoTaskString& text) { return win32::narrow(text.view()); }

// The loader's entry points: the linked loader's, or a fake runtime's in tests.
class Loader {
 public:
  Loader(CreateEnvironmentFn create, VersionFn version) : create_(create), version_(version) {}

  CreateEnvironmentFn create() const { return create_; }
  VersionFn version() const { return version_; }

 private:
  CreateEnvironmentFn create_;
  VersionFn version_;
};

// What a port's COM callbacks share with it. The callbacks hold it weakly: a completion that
// arrives after the port is gone finds nothing and closes what it was handed.
struct State {
  // Shared with the engine and its other ports, so a port may outlive the engine that made it.
  std::shared_ptr<Loader> loader;
  PortHandlers handlers;
  // Set by the first create() and never cleared, so a port makes one view at most.
  bool created = false;
  // Final once set: a closed port cannot be created again, and live() hides the state from
  // callbacks.
  bool closed = false;
  // Shared by ready() and failed(), so that whichever comes first is the only outcome reported.
  bool readyCalled = false;
  // The last bounds asked for. While empty, setUpView leaves the controller's own bounds alone.
  std::optional<RECT> bounds;
  bool visible = true;
  // Kept after the start because answerRequest makes each response with it.
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // The tokens are filled in by addEventHandlers and handed back by close() to unregister the
  // handlers.
  EventRegistrationToken resourceToken{};
  EventRegistrationToken navigationToken{};
  EventRegistrationToken newWindowToken{};
  EventRegistrationToken messageToken{};
  EventRegistrationToken failureToken{};

  // The view is made: handlers.ready once; a copy is called, so that the handler may close
  // the port.
  void ready() {
    if (readyCalled || closed) return;
    readyCalled = true;
    if (auto handler = handlers.ready) handler({});
  }

  // Making the view failed: what was made goes, and handlers.ready (once) says why.
  void failed(Error error) {
    if (readyCalled || closed) return;
    readyCalled = true;
    // Copied out first, because close() empties `handlers`.
    auto handler = handlers.ready;
    close();
    if (handler) handler(std::unexpected(std::move(error)));
  }

  void close() {
    if (closed) return;
    // Set before the teardown, so that a nested close() returns at once and a callback arriving
    // meanwhile finds nothing through live().
    closed = true;
    if (view) {
      view->remove_WebResourceRequested(resourceToken);
      view->remove_NavigationStarting(navigationToken);
      view->remove_NewWindowRequested(newWindowToken);
      view->remove_WebMessageReceived(messageToken);
      view->remove_ProcessFailed(failureToken);
    }
    // Closing the controller shuts the view down whoever else still holds a reference; releasing
    // our pointers alone would not promise that.
    if (controller) controller->Close();
    view.reset();
    controller.reset();
    environment.reset();
    // Frees whatever the owner's functions captured. A handler that is running now was called
    // through a copy, so it is not destroyed under its own feet.
    handlers = {};
  }
};

// The callbacks' way back to the state: a strong reference for the length of one call, or
// nothing when the port has closed.
std::shared_ptr<State> live(const std::weak_ptr<State>& weak) {
  auto state = weak.lock();
  // Being alive is not enough: a closed port still owns its state until it is destroyed, and a
  // running callback can keep the state beyond that.
  if (!state || state->closed) return nullptr;
  return state;
}

// The handlers of the view's events. Each holds the state weakly.
Status addEventHandlers(const std::shared_ptr<State>& state) {
  // The state owns the view and the view holds these callbacks. A strong capture would close that
  // circle, and neither would be freed unless close() ran.
  std::weak_ptr<State> weak = state;
  ICoreWebView2* view = state->view.get();

  // Every request: the page's files from memory, and nothing from anywhere else.
  auto resources = makeCallback<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        auto state = live(weak);
        if (!state) return S_OK;
        return events::answerRequest(state->environment.get(), args);
      });
  // This callback and the next capture nothing, since their decision rests on the arguments alone.
  auto navigation = makeCallback<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        return events::vetNavigation(args);
      });
  auto newWindow = makeCallback<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        return events::refuseNewWindow(args);
      });
  auto message = makeCallback<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto state = live(weak);
        if (!state) return S_OK;
        // A copy is called, so that the handler may close the port.
        return events::readMessage(args, events::MessageSink(state->handlers.message));
      });
  auto failure = makeCallback<ICoreWebView2ProcessFailedEventHandler>(
      IID_ICoreWebView2ProcessFailedEventHandler,
      [weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        auto state = live(weak);
        if (!state || !events::pageProcessFailed(args)) return S_OK;
        // A copy is called, so that the handler may close the port.
        auto handler = state->handlers.processFailed;
        // pageProcessFailed is true for a browser exit as well, so processFailed is the starting
        // choice and is replaced only when viewLost is set.
        if (events::browserProcessExited(args) && state->handlers.viewLost) {
          handler = state->handlers.viewLost;
        }
        if (handler) handler();
        return S_OK;
      });
  if (!resources || !navigation || !newWindow || !message || !failure) {
    return fail("web view: out of memory");
  }

  // Every URI goes through the filter: what is not the page's is answered 404 there (see
  // answersRequest).
  if (HRESULT r = view->AddWebResourceRequestedFilter(L"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      FAILED(r)) {
    return fail(hresultError("web view: request filter", r));
  }
  // All five registrations are tried before a result is looked at. The view takes its own
  // references to the handlers, so the local pointers may go on return. After a failure, the
  // caller's failed() closes the state, which unregisters them.
  const std::pair<HRESULT, const char*> added[] = {
      {view->add_WebResourceRequested(resources.get(), &state->resourceToken), "requests"},
      {view->add_NavigationStarting(navigation.get(), &state->navigationToken), "navigation"},
      {view->add_NewWindowRequested(newWindow.get(), &state->newWindowToken), "new windows"},
      {view->add_WebMessageReceived(message.get(), &state->messageToken), "messages"},
      {view->add_ProcessFailed(failure.get(), &state->failureToken), "process failures"},
  };
  for (const auto& [result, what] : added) {
    if (FAILED(result)) {
      return fail(hresultError(std::string("web view: handler of ") + what, result));
    }
  }
  return {};
}

// The controller is made: the view is set up and sent to the page.
Status setUpView(const std::shared_ptr<State>& state, bool developer,
                 const std::uint8_t (&background)[4]) {
  // Success with a null view is also a failure; E_POINTER then stands in for the missing error
  // code.
  if (HRESULT r = state->controller->get_CoreWebView2(state->view.put());
      FAILED(r) || !state->view) {
    return fail(hresultError("web view: no view in its controller", FAILED(r) ? r : E_POINTER));
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (HRESULT r = state->view->get_Settings(settings.put()); FAILED(r) || !settings) {
    return fail(hresultError("web view: no settings", FAILED(r) ? r : E_POINTER));
  }
  // Settings and event handlers come before Navigate, so that the first document already loads
  // under these settings and its requests reach answerRequest.
  if (auto applied = events::applySettings(settings.get(), developer); !applied) return applied;
  // The colour is optional: a controller without this interface keeps its default, and the
  // setter's result does not stop the start.
  if (auto second = state->controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    second->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{
        .A = background[3], .R = background[0], .G = background[1], .B = background[2]});
  }
  if (auto added = addEventHandlers(state); !added) return added;
  // Catches up with setBounds and setVisible calls made while there was no controller to receive
  // them.
  if (state->bounds) state->controller->put_Bounds(*state->bounds);
  state->controller->put_IsVisible(state->visible ? TRUE : FALSE);
  auto url = win32::widen(kPageUrl);
  if (!url) return fail(url.error());
  // Success means only that the navigation has begun. The ready handler therefore runs without
  // waiting for the page to finish loading.
  if (HRESULT r = state->view->Navigate(url->c_str()); FAILED(r)) {
    return fail(hresultError("web view: navigating to the page", r));
  }
  return {};
}

class Port final : public WebViewPort {
 public:
  explicit Port(std::shared_ptr<Loader> loader) : state_(std::make_shared<State>()) {
    state_->loader = std::move(loader);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  // Closes explicitly because a callback in progress may hold the state longer than the port
  // lives.
  ~Port() override { state_->close(); }

  void create(HWND parent, const PortOptions& options, PortHandlers handlers) override {
    // A repeated call, or one after close(), does nothing: the handlers passed in are dropped
    // without being called.
    if (state_->created || state_->closed) return;
    state_->created = true;
    state_->handlers = std::move(handlers);
    auto folder = win32::widenPath(options.userDataFolder);
    if (!folder) {
      // Here the ready handler runs with the error before create() returns, so callers must be
      // prepared for that.
      state_->failed(folder.error());
      return;
    }
    std::weak_ptr<State> weak = state_;
    // Copied because `options` is only a reference, and the completion that uses these values may
    // run after create() has returned.
    const bool developer = options.developerFeatures;
    std::uint8_t background[4];
    std::copy(std::begin(options.background), std::end(options.background), background);

    // Made before the environment's callback, which captures it and so keeps it alive until the
    // second step.
    auto controllerMade = makeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [weak, developer, background](HRESULT result, ICoreWebView2Controller* made) -> HRESULT {
          auto state = live(weak);
          if (!state) {
            // The port went while the view was being made: the view goes too.
            if (made != nullptr) made->Close();
            return S_OK;
          }
          // From here on failures go to the ready handler through failed(), so the callback itself
          // still returns S_OK.
          if (FAILED(result) || made == nullptr) {
            state->failed(
                hresultError("web view: making the view", FAILED(result) ? result : E_POINTER));
            return S_OK;
          }
          // `made` is borrowed for the length of the call; without a reference of its own the
          // state would lose the controller afterwards.
          state->controller = ComPtr<ICoreWebView2Controller>::retain(made);
          if (auto set = setUpView(state, developer, background); !set) {
            // A view that was only partly set up is undone here: failed() closes the controller
            // before reporting.
            state->failed(set.error());
            return S_OK;
          }
          state->ready();
          return S_OK;
        });
    auto environmentMade = makeCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [weak, parent, controllerMade](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
          auto state = live(weak);
          // Nothing needs closing at this stage: no controller exists yet, and the environment's
          // reference is the caller's.
          if (!state) return S_OK;
          if (FAILED(result) || made == nullptr) {
            state->failed(hresultError("web view: starting the runtime",
                                       FAILED(result) ? result : E_POINTER));
            return S_OK;
          }
          state->environment = ComPtr<ICoreWebView2Environment>::retain(made);
          // Starts the second asynchronous step. An immediate failure is reported here; should the
          // completion run as well, the state is closed by then and nothing is reported twice.
          if (HRESULT r = made->CreateCoreWebView2Controller(parent, controllerMade.get());
              FAILED(r)) {
            state->failed(hresultError("web view: making the view", r));
          }
          return S_OK;
        });
    if (!controllerMade || !environmentMade) {
      state_->failed(Error("web view: out of memory"));
      return;
    }
    // The null browser folder selects the installed runtime, and the null options mean the
    // defaults. A failure already reported by the completion is not repeated, since failed() acts
    // only once.
    const HRESULT started =
        state_->loader->create()(nullptr, folder->c_str(), nullptr, environmentMade.get());
    if (FAILED(started)) state_->failed(hresultError("web view: starting the runtime", started));
  }

  void setBounds(const RECT& bounds) override {
    // Stored in every case, so that bounds given before the controller exists are applied by
    // setUpView.
    state_->bounds = bounds;
    if (state_->controller) state_->controller->put_Bounds(bounds);
  }

  void setVisible(bool visible) override {
    state_->visible = visible;
    if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
  }

  void reload() override {
    // Does nothing before the view is made or after close(), which resets the pointer.
    if (state_->view) state_->view->Reload();
  }

  Status postJson(std::string_view json) override {
    // Messages are not queued: one posted before the view exists or after close() fails, and the
    // caller must deal with it.
    if (!state_->view) return fail("web view: not ready for messages");
    auto text = win32::widen(json);
    if (!text) return fail(text.error());
    if (HRESULT r = state_->view->PostWebMessageAsJson(text->c_str()); FAILED(r)) {
      return fail(hresultError("web view: posting a message", r));
    }
    return {};
  }

  void close() override { state_->close(); }

 private:
  std::shared_ptr<State> state_;
};

class Engine final : public WebViewEngine {
 public:
  explicit Engine(std::shared_ptr<Loader> loader) : loader_(std::move(loader)) {}

  Result<std::string> runtimeVersion() override {
    CoTaskString version;
    // The null folder asks about the installed runtime, the same one Port::create starts.
    const HRESULT result = loader_->version()(nullptr, version.put());
    if (FAILED(result)) {
      // Both not-found codes get one fixed message and kNotExist, so callers can tell a missing
      // runtime from a failed lookup.
      if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
          result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
        return fail(Error("no WebView2 runtime is installed", {kNotExist}));
      }
      return fail(hresultError("looking for the WebView2 runtime", result));
    }
    // A successful call can still mean no runtime: the first test catches a null string, the
    // second a zero-length one.
    if (version.empty() || version.view().empty()) {
      return fail(Error("no WebView2 runtime is installed", {kNotExist}));
    }
    return narrowed(version);
  }

  // The port shares the loader, but nothing is started until its create() is called.
  std::unique_ptr<WebViewPort> newPort() override { return std::make_unique<Port>(loader_); }

 private:
  std::shared_ptr<Loader> loader_;
};

}  // namespace

// Passes the addresses of the linked loader's functions; neither is called until a version or a
// view is asked for.
std::unique_ptr<WebViewEngine> linkedWebView2Engine() {
  return detail::engineOver(&::CreateCoreWebView2EnvironmentWithOptions,
                            &::GetAvailableCoreWebView2BrowserVersionString);
}

std::unique_ptr<WebViewEngine> detail::engineOver(CreateEnvironmentFn create, VersionFn version) {
  return std::make_unique<Engine>(std::make_shared<Loader>(create, version));
}

}  // namespace qor::shell::webview2
