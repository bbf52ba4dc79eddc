// The web view as the Windows window sees it.
//
// Everything the window shell asks of WebView2 goes through these two interfaces, so that the
// window's own logic (its size, the bridge, closing, a runtime that is missing) runs in tests
// with a fake under Wine, where no WebView2 runtime exists. The real ones, over the COM
// interfaces of WebView2Loader.dll, are in webview2_port.h.
//
// Threads: a port is made, called and destroyed on the window's thread, and calls its handlers
// there too (WebView2's objects belong to the thread that made them).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::shell::webview2 {

// The fixed origin the page is served from (out of memory, never from the network: the name
// cannot resolve). Nothing else may load in the view, and messages from anywhere else are
// dropped.
inline constexpr std::string_view kPageOrigin = "https://qor-launcher.invalid";
// The page's root document.
inline constexpr std::string_view kPageUrl = "https://qor-launcher.invalid/index.html";

// The oldest runtime the launcher runs on.
inline constexpr std::string_view kMinimumRuntime = "94.0.992.31";

struct PortOptions {
  // The web view's own data folder (UTF-8); created by the runtime when missing.
  std::string userDataFolder;
  // Developer tools, the default context menu, zoom and the status bar: off in a release build.
  bool developerFeatures = false;
  // Colour shown before the page paints (red, green, blue, alpha).
  std::uint8_t background[4] = {12, 10, 9, 255};
};

struct PortHandlers {
  // The view was made and shows the page's URL, or could not be made (the error says why).
  std::function<void(Status)> ready;
  // A message the page posted as a string: the source document's URI and the text (UTF-8).
  // Other messages (objects posted without JSON.stringify) are not delivered.
  std::function<void(std::string_view source, std::string_view text)> message;
  // The page's renderer failed or hangs; a reload brings the page back.
  std::function<void()> processFailed;
  // The browser process itself has gone: the view is dead, and no reload brings the page back.
  // When unset, processFailed is called instead.
  std::function<void()> viewLost;
};

// One web view inside one window.
class WebViewPort {
 public:
  virtual ~WebViewPort() = default;

  // Starts making the view as a child of `parent` and navigating it to kPageUrl; ends with
  // handlers.ready, called once. Called at most once.
  virtual void create(HWND parent, const PortOptions& options, PortHandlers handlers) = 0;
  // Fits the view to `bounds` (client coordinates of the parent).
  virtual void setBounds(const RECT& bounds) = 0;
  // Hidden while the window is minimised, so that the page's timers slow down.
  virtual void setVisible(bool visible) = 0;
  // Reloads the page (after a failed process).
  virtual void reload() = 0;
  // Posts one JSON text to the page, where it arrives as the parsed value of a message event.
  [[nodiscard]] virtual Status postJson(std::string_view json) = 0;
  // Closes the view; nothing is delivered afterwards.
  virtual void close() = 0;
};

// The web view's runtime on this machine and the means to make views with it.
class WebViewEngine {
 public:
  virtual ~WebViewEngine() = default;

  // The installed runtime's version ("120.0.2210.91"); fails with kNotExist when there is none.
  [[nodiscard]] virtual Result<std::string> runtimeVersion() = 0;
  // A new, not yet created view.
  virtual std::unique_ptr<WebViewPort> newPort() = 0;
};

}  // namespace qor::shell::webview2
