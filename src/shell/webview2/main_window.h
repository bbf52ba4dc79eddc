// The launcher's one window: a popup of the options' size (scaled for the monitor), centred on
// the work area, with the web view filling it. It hands the close button, Alt+F4 and the
// taskbar's close to the shell's before-close path, keeps the view fitted and hidden while
// minimised, reloads a page whose process failed once and closes on a second failure.
#pragma once

#include <windows.h>

#include <optional>

#include "base/error.h"
#include "shell/shell.h"
#include "shell/webview2/web_view_port.h"
#include "shell/webview2/window_shell.h"

namespace qor::shell::webview2 {

// The window's class name, by which another process of the launcher can find it.
inline constexpr const wchar_t* kWindowClass = L"QorLauncherWindow";

class MainWindow {
 public:
  explicit MainWindow(WindowShell& shell);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  // Makes the window, not yet shown.
  [[nodiscard]] Status open(const WindowOptions& options);
  HWND handle() const { return window_; }
  // Makes the view inside the window; its handlers come here.
  void hostView(WebViewPort& port, const PortOptions& options);
  void show();
  // What ended the window, when something did (the view could not be made, its process kept
  // failing).
  const std::optional<Error>& failure() const { return failure_; }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void onSize(WPARAM kind);
  void onDpiChanged(const RECT& suggested);
  void paintBackground(HDC dc);
  void onDestroy();
  void fitView();
  void onViewReady(const Status& made);
  void onPageMessage(std::string_view source, std::string_view text);
  void onProcessFailed();
  void onViewLost();
  // Records `why` (the first reason counts) and destroys the window.
  void end(Error why);

  WindowShell& shell_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  WebViewPort* port_ = nullptr;
  bool viewVisible_ = true;
  int processFailures_ = 0;
  std::optional<Error> failure_;
};

}  // namespace qor::shell::webview2
