// A stand-in for the WebView2 view: a plain child window that records what the shell asks of
// it and lets a test act as the page (post messages, fail its process) from any thread.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/webview2/web_view_port.h"

namespace qor::shell::webview2::testing {

// What one view went through, shared by the test and the port (which the shell owns).
class FakeView {
 public:
  // What create() reports through handlers.ready.
  Status readyResult;

  // Any thread: runs on the window's thread as the page would, once the view exists. False when
  // the view is not (or no longer) there.
  bool postFromPage(std::string source, std::string text);
  bool failProcess();
  // The browser process ends: the view is gone for good.
  bool loseView();

  // Any thread: what the shell did to the view.
  HWND parent() const;
  bool created() const;
  bool closed() const;
  int reloads() const;
  std::vector<RECT> bounds() const;
  std::vector<bool> visibility() const;
  std::vector<std::string> posted() const;
  PortOptions options() const;

  // Window thread (the port).
  void onCreate(HWND parent, HWND child, const PortOptions& options, PortHandlers handlers);
  void onBounds(const RECT& bounds);
  void onVisible(bool visible);
  void onReload();
  void onPost(std::string json);
  void onClose();
  // Window thread: runs `work` with the page's handlers, unless the view has closed.
  void withHandlers(const std::function<void(PortHandlers&)>& work);

 private:
  bool runOnView(const std::function<void(PortHandlers&)>& work);

  mutable std::mutex mu_;
  HWND parent_ = nullptr;
  HWND child_ = nullptr;
  bool created_ = false;
  bool closed_ = false;
  int reloads_ = 0;
  std::vector<RECT> bounds_;
  std::vector<bool> visibility_;
  std::vector<std::string> posted_;
  PortOptions options_;
  PortHandlers handlers_;  // window thread only
};

class FakeEngine final : public WebViewEngine {
 public:
  FakeEngine(Result<std::string> version, std::shared_ptr<FakeView> view)
      : version_(std::move(version)), view_(std::move(view)) {}

  Result<std::string> runtimeVersion() override { return version_; }
  std::unique_ptr<WebViewPort> newPort() override;

 private:
  Result<std::string> version_;
  std::shared_ptr<FakeView> view_;
};

}  // namespace qor::shell::webview2::testing
