// The real port over a fake runtime: the view is made in the order the runtime answers, set up
// as a release build wants it, talks with the page, and is closed with every reference given
// back, also when the port goes first or a step fails. What runs here is the port's own code;
// only the runtime is fake.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/webview2/webview2_com.h"
#include "shell/webview2/webview2_events.h"
#include "shell/webview2/webview2_port.h"
#include "webview2_fakes.h"

namespace qor::shell::webview2 {
namespace {

using namespace fakes;  // NOLINT(google-build-using-namespace): the fakes

// What the port told the window.
struct Heard {
  // A list, not a flag, so that a second call of ready shows in its size.
  std::vector<Status> ready;
  std::vector<std::pair<std::string, std::string>> messages;
  int failures = 0;
  int viewsLost = 0;

  // The functions hold a pointer to this object, so it must outlive the port and any answer still
  // to come. The tests declare it before the port for that reason. The message views are stored as
  // strings, since they need not last beyond the call.
  PortHandlers handlers() {
    return PortHandlers{
        .ready = [this](Status status) { ready.push_back(std::move(status)); },
        .message = [this](std::string_view source,
                          std::string_view text) { messages.emplace_back(source, text); },
        .processFailed = [this] { ++failures; },
        .viewLost = [this] { ++viewsLost; },
    };
  }
};

// The slashes here are forward ones; the first test checks that the runtime is given the same
// folder with backslashes.
PortOptions options() { return PortOptions{.userDataFolder = "C:/Users/Ana/AppData/Local/Qor"}; }

// Builds the port's own engine over two functions of the fake, one that starts the environment and
// one that reports the version.
std::unique_ptr<WebViewEngine> engine() {
  return detail::engineOver(&FakeRuntime::create, &FakeRuntime::version);
}

// Every object the runtime handed out holds only the runtime's own reference again.
void expectAllReleased(const FakeRuntime& runtime) {
  EXPECT_EQ(runtime.controller.references, 1u);
  EXPECT_EQ(runtime.controller.view.references(), 1u);
  EXPECT_EQ(runtime.controller.view.settings.references, 1u);
  EXPECT_EQ(runtime.environment.references(), 1u);
  // A handler left registered could still be invoked after its port has gone.
  EXPECT_EQ(runtime.controller.view.handlers.size(), 0u);
}

// Takes one port through its whole life. The fake answers only when a finish call tells it to, so
// the test can look at the state between two steps: bounds and create first, then the environment,
// the controller, the traffic with the page, and the closing.
TEST(WebView2FakeRuntimeTest, TheViewIsMadeSetUpAndTalksWithThePage) {
  FakeRuntime runtime;
  FakeView& view = runtime.controller.view;
  auto made = engine();
  EXPECT_EQ(made->runtimeVersion(), "120.0.2210.91");
  Heard heard;
  auto port = made->newPort();
  port->setBounds(RECT{0, 0, 1100, 660});  // before the view exists: applied once it does
  port->create(HWND_MESSAGE, options(), heard.handlers());
  EXPECT_EQ(runtime.dataFolder, "C:\\Users\\Ana\\AppData\\Local\\Qor");

  // Nothing is ready before the runtime has answered twice.
  runtime.finishEnvironment(S_OK);
  // The environment's answer makes the port ask for the controller straight away, under the window
  // given to create().
  EXPECT_EQ(runtime.environment.controllerParent, HWND_MESSAGE);
  EXPECT_TRUE(heard.ready.empty());
  runtime.finishController(S_OK);
  ASSERT_EQ(heard.ready.size(), 1u);
  ASSERT_TRUE(heard.ready[0].has_value()) << heard.ready[0].error().message();

  EXPECT_EQ(view.navigated, std::vector<std::string>{std::string(kPageUrl)});
  // The view raises WebResourceRequested only for what a filter matches, so the filter has to take
  // in every address and every kind of resource. Anything outside it would go to the network
  // without passing the port.
  ASSERT_EQ(view.filters.size(), 1u);
  EXPECT_EQ(view.filters[0].first, "*");
  EXPECT_EQ(view.filters[0].second, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // One each for messages, navigation, new windows, resource requests and process failures; the
  // test fetches them by name below.
  EXPECT_EQ(view.handlers.size(), 5u);
  EXPECT_EQ(view.settings.values.at("AreDevToolsEnabled"), FALSE);
  EXPECT_EQ(view.settings.values.at("AreHostObjectsAllowed"), FALSE);
  ASSERT_TRUE(runtime.controller.bounds);
  EXPECT_EQ(runtime.controller.bounds->right, 1100);
  EXPECT_EQ(runtime.controller.bounds->bottom, 660);
  EXPECT_EQ(runtime.controller.visible, TRUE);
  ASSERT_TRUE(runtime.controller.background);
  const COREWEBVIEW2_COLOR colour = *runtime.controller.background;
  // As ints the channels are printed as numbers when they differ, not as characters.
  EXPECT_EQ(std::vector<int>({colour.R, colour.G, colour.B, colour.A}),
            std::vector<int>({12, 10, 9, 255}));

  // Out to the page, in from it.
  ASSERT_TRUE(port->postJson(R"({"id":1,"ok":true,"text":"null"})").has_value());
  EXPECT_EQ(view.posted, std::vector<std::string>{R"({"id":1,"ok":true,"text":"null"})"});
  FakeMessage call(std::string(kPageUrl), R"({"id":2,"op":"GetStatus","arg":null})");
  FakeMessage foreign("https://example.com/", R"({"id":3,"op":"Play","arg":null})");
  auto* onMessage =
      view.handlers.get<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived");
  ASSERT_NE(onMessage, nullptr);
  EXPECT_EQ(onMessage->Invoke(&view, &call), S_OK);
  EXPECT_EQ(onMessage->Invoke(&view, &foreign), S_OK);
  // Both calls returned S_OK, yet only the message from the page's own address arrived.
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0].second, R"({"id":2,"op":"GetStatus","arg":null})");

  // The other events reach the port's handling of them.
  FakeNavigation away("https://example.com/");
  view.handlers.get<ICoreWebView2NavigationStartingEventHandler>("NavigationStarting")
      ->Invoke(&view, &away);
  EXPECT_EQ(away.cancel, TRUE);
  FakeNewWindow popup;
  view.handlers.get<ICoreWebView2NewWindowRequestedEventHandler>("NewWindowRequested")
      ->Invoke(&view, &popup);
  EXPECT_EQ(popup.handled, TRUE);
  FakeRequest request("GET", std::string(kPageUrl));
  FakeResourceArgs resource(&request);
  view.handlers.get<ICoreWebView2WebResourceRequestedEventHandler>("WebResourceRequested")
      ->Invoke(&view, &resource);
  ASSERT_EQ(runtime.environment.responses.size(), 1u);
  EXPECT_EQ(runtime.environment.responses[0]->status, 200);
  FakeFailure renderer(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  FakeFailure gpu(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  auto* onFailure = view.handlers.get<ICoreWebView2ProcessFailedEventHandler>("ProcessFailed");
  onFailure->Invoke(&view, &gpu);
  onFailure->Invoke(&view, &renderer);
  // The GPU failure is kept from the window and the renderer's is passed on, which makes 1. The
  // browser's exit below must leave that at 1 and raise viewsLost instead, because there is no
  // view left to reload.
  EXPECT_EQ(heard.failures, 1);
  EXPECT_EQ(heard.viewsLost, 0);
  FakeFailure browser(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  onFailure->Invoke(&view, &browser);
  EXPECT_EQ(heard.failures, 1) << "the browser's end is no reloadable failure";
  EXPECT_EQ(heard.viewsLost, 1);

  port->setVisible(false);
  EXPECT_EQ(runtime.controller.visible, FALSE);
  port->reload();
  EXPECT_EQ(view.reloads, 1);

  port->close();
  EXPECT_EQ(runtime.controller.closes, 1);
  // After close() a post has to come back as an error.
  EXPECT_FALSE(port->postJson("{}").has_value());
  port.reset();
  // Destroying a port that is already closed must not close the controller a second time.
  EXPECT_EQ(runtime.controller.closes, 1);
  EXPECT_EQ(heard.ready.size(), 1u);
  expectAllReleased(runtime);
}

// The request for the controller is still pending when the port and the engine go. The answer
// therefore has to notice by itself that nobody is waiting: it closes the controller it is handed,
// without navigating or calling ready. Otherwise the view would live on with no owner.
TEST(WebView2FakeRuntimeTest, APortGoneBeforeItsViewArrivesClosesTheView) {
  FakeRuntime runtime;
  Heard heard;
  {
    auto made = engine();
    auto port = made->newPort();
    port->create(HWND_MESSAGE, options(), heard.handlers());
    runtime.finishEnvironment(S_OK);
  }
  // The engine and the port are gone; the runtime answers anyway.
  runtime.finishController(S_OK);
  EXPECT_TRUE(heard.ready.empty());
  EXPECT_EQ(runtime.controller.closes, 1);
  EXPECT_TRUE(runtime.controller.view.navigated.empty());
  expectAllReleased(runtime);
}

// Each row fails one step and lets those before it succeed. Only in the last row does a controller
// exist when the failure comes, so only there is a close expected.
TEST(WebView2FakeRuntimeTest, AFailedStepEndsInReadyWithTheReasonAndClosesWhatWasMade) {
  const struct {
    const char* name;
    HRESULT refuse;       // by the entry point itself
    HRESULT environment;  // the environment's answer
    HRESULT controller;   // the controller's answer
    const char* refusedSetting;
    bool missing;  // kNotExist
    int closes;
  } cases[] = {
      {"no runtime", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, S_OK, "", true, 0},
      {"environment", S_OK, E_FAIL, S_OK, "", false, 0},
      {"missing runtime files", S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, "", true, 0},
      {"controller", S_OK, S_OK, E_ABORT, "", false, 0},
      {"developer tools stay on", S_OK, S_OK, S_OK, "AreDevToolsEnabled", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.refuse = c.refuse;
    runtime.controller.view.settings.refuse(c.refusedSetting);
    Heard heard;
    auto made = engine();
    auto port = made->newPort();
    port->create(HWND_MESSAGE, options(), heard.handlers());
    // An answer is given only to a request that was made: a refused entry point leaves no
    // environment to finish, and a failed environment no controller.
    if (SUCCEEDED(c.refuse)) runtime.finishEnvironment(c.environment);
    if (SUCCEEDED(c.refuse) && SUCCEEDED(c.environment)) runtime.finishController(c.controller);

    ASSERT_EQ(heard.ready.size(), 1u);
    ASSERT_FALSE(heard.ready[0].has_value());
    // File not found counts as a missing runtime whether the entry point returns it or the
    // environment's answer carries it; the other errors must stay distinct from it.
    EXPECT_EQ(is(heard.ready[0].error(), kNotExist), c.missing) << heard.ready[0].error().message();
    EXPECT_EQ(runtime.controller.closes, c.closes);
    // Settings are applied before the page is loaded, so a view that refuses one never gets to
    // navigate.
    EXPECT_TRUE(runtime.controller.view.navigated.empty());
    EXPECT_FALSE(port->postJson("{}").has_value());
    port.reset();
    // Destroying the port after a failure must not report a second time.
    EXPECT_EQ(heard.ready.size(), 1u);
    expectAllReleased(runtime);
  }
}

// close() is called while the handler it removes is still running, so neither the handler nor what
// it uses may vanish before Invoke returns.
TEST(WebView2FakeRuntimeTest, TheWindowMayCloseThePortFromInsideItsHandlers) {
  FakeRuntime runtime;
  FakeView& view = runtime.controller.view;
  auto made = engine();
  auto port = made->newPort();
  int messages = 0;
  port->create(HWND_MESSAGE, options(),
               PortHandlers{.ready = [](Status) {},
                            .message =
                                [&](std::string_view, std::string_view) {
                                  ++messages;
                                  port->close();
                                }});
  runtime.finishEnvironment(S_OK);
  runtime.finishController(S_OK);
  // Held here as the runtime holds a handler while it runs.
  ComPtr<ICoreWebView2WebMessageReceivedEventHandler> onMessage =
      ComPtr<ICoreWebView2WebMessageReceivedEventHandler>::retain(
          view.handlers.get<ICoreWebView2WebMessageReceivedEventHandler>("WebMessageReceived"));
  FakeMessage call(std::string(kPageUrl), "{}");
  EXPECT_EQ(onMessage->Invoke(&view, &call), S_OK);
  EXPECT_EQ(onMessage->Invoke(&view, &call), S_OK);  // removed, but a late one is ignored
  EXPECT_EQ(messages, 1);
  // The close inside the handler is the only one, although Invoke ran twice.
  EXPECT_EQ(runtime.controller.closes, 1);
  // Given up before the check below, which would otherwise run with the test itself still holding
  // a handler.
  onMessage.reset();
  port.reset();
  expectAllReleased(runtime);
}

}  // namespace
}  // namespace qor::shell::webview2
