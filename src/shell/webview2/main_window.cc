/*
 * Runs a top-level window on the Windows message loop and ties its life to that of a web view
 * inside it. open makes the window and stores the object's pointer in it, which windowProc needs
 * to pass messages on; hostView and show come after. Messages from the system and callbacks from
 * the view meet in the same few members, and window_ and port_ turn null when the window is
 * destroyed, so late callbacks do nothing. Failures of the view go through end, which keeps the
 * reason and destroys the window, and that in turn stops the loop.
 */
#include "shell/webview2/main_window.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/win32.h"
#include "shell/webview2/bridge.h"
#include "shell/webview2/dpi.h"
#include "shell/webview2/wide_text.h"

namespace qor::shell::webview2 {
namespace {

// The icon the executable's resources carry under this number, when they do.
constexpr int kIconResource = 1;

// Registers the class once per process, since a second registration under the same name would
// fail. The outcome is kept, so after a failure every later call returns null as well.
const wchar_t* registeredClass() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &MainWindow::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResource));
    windowClass.lpszClassName = kWindowClass;
    registered = RegisterClassExW(&windowClass) != 0;
  });
  return registered ? kWindowClass : nullptr;
}

DWORD styleOf(const WindowOptions& options) {
  // The system menu and the minimise box let the taskbar minimise, restore and close a window
  // that has no title bar to carry them.
  DWORD style = WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
  // The conditional binds more loosely than the bitwise or, so WS_CAPTION belongs to the framed
  // case alone.
  style |= options.frameless ? WS_POPUP : WS_OVERLAPPED | WS_CAPTION;
  if (options.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  return style;
}

// The window's outer rectangle: the options' client size at the primary monitor's scale,
// centred on its work area (and kept inside it where it fits).
RECT placement(const WindowOptions& options, DWORD style) {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // The whole primary screen stands in when the monitor's work area can't be read.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) work = info.rcWork;
  const UINT dpi = dpiOfMonitor(monitor);
  RECT outer{0, 0, scaled(options.width, dpi), scaled(options.height, dpi)};
  // Grows the client rectangle outwards by the frame, so left and top can turn negative. The size
  // is therefore taken as a difference below, not from right and bottom.
  AdjustWindowRectEx(&outer, style, FALSE, WS_EX_APPWINDOW);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  // On a work area 1920 wide starting at 0, a window 1000 wide gets left = 460. One 2000 wide
  // would get -40; the max makes that 0, so its left edge stays visible and the excess runs off to
  // the right.
  const LONG left = work.left + std::max(0L, (work.right - work.left - width) / 2);
  const LONG top = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  return RECT{left, top, left + width, top + height};
}

}  // namespace

MainWindow::MainWindow(WindowShell& shell) : shell_(shell) {}

// The window goes first, because its last messages still reach this object and may paint with the
// brush. After a normal run window_ is already null here.
MainWindow::~MainWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (background_ != nullptr) DeleteObject(background_);
}

Status MainWindow::open(const WindowOptions& options) {
  const wchar_t* windowClass = registeredClass();
  if (windowClass == nullptr) return fail(win32::lastError("the window's class"));
  // Owned by this object: the window class has no brush of its own, so paintBackground fills with
  // this one.
  background_ =
      CreateSolidBrush(RGB(options.background[0], options.background[1], options.background[2]));
  const DWORD style = styleOf(options);
  const RECT place = placement(options, style);
  HWND made =
      CreateWindowExW(WS_EX_APPWINDOW, windowClass, wideText(options.title).c_str(), style,
                      place.left, place.top, place.right - place.left, place.bottom - place.top,
                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  // The error is read straight after the failed call, before another call can replace it.
  if (made == nullptr) return fail(win32::lastError("the window could not be made"));
  window_ = made;
  // Until here the window's messages went to the system's default handling.
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return {};
}

// The port is borrowed and must stay alive until onDestroy lets go of it. The handlers capture
// this object, so the port must not call them after it is gone.
void MainWindow::hostView(WebViewPort& port, const PortOptions& options) {
  // Set before create, because a handler may run while create is still working. If the view fails
  // right there, end has already destroyed the window and the calls below find null members.
  port_ = &port;
  PortHandlers handlers{
      .ready = [this](Status made) { onViewReady(made); },
      .message = [this](std::string_view source,
                        std::string_view text) { onPageMessage(source, text); },
      .processFailed = [this] { onProcessFailed(); },
      .viewLost = [this] { onViewLost(); },
  };
  port.create(window_, options, std::move(handlers));
  fitView();
}

void MainWindow::show() {
  if (window_ == nullptr) return;
  ShowWindow(window_, SW_SHOW);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
}

// The stored pointer is null before open sets it and again after WM_NCDESTROY clears it; messages
// at those times get the default handling.
LRESULT CALLBACK MainWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  return self->onMessage(message, wParam, lParam);
}

LRESULT MainWindow::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // A copy, because WM_NCDESTROY clears window_ and the default handling at the end still needs
  // the handle.
  HWND window = window_;
  switch (message) {
    case kRunTasks:
      shell_.runTasks();
      return 0;
    case WM_CLOSE:
      // Every close request of the window itself goes to the before-close hook, off this thread.
      shell_.quit();
      return 0;
    case WM_SIZE:
      onSize(wParam);
      return 0;
    case WM_DPICHANGED:
      onDpiChanged(*reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_ERASEBKGND:
      paintBackground(reinterpret_cast<HDC>(wParam));
      // Nonzero tells Windows that the background is already erased.
      return 1;
    case WM_DESTROY:
      onDestroy();
      return 0;
    case WM_NCDESTROY:
      // The last message a window gets. Clearing the pointer and the handle here keeps later calls
      // from using a window that no longer exists.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void MainWindow::onSize(WPARAM kind) {
  if (port_ == nullptr) return;
  // Hidden while minimised, so that the page's timers and painting slow down.
  const bool visible = kind != SIZE_MINIMIZED;
  // The port hears only of changes: dragging a border sends many WM_SIZE messages with the view
  // visible throughout, and these only refit it.
  if (visible != viewVisible_) {
    viewVisible_ = visible;
    port_->setVisible(visible);
  }
  if (visible) fitView();
}

void MainWindow::onDpiChanged(const RECT& suggested) {
  // The system's suggestion keeps the window's size in the new monitor's scale; WM_SIZE then
  // fits the view.
  SetWindowPos(window_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::paintBackground(HDC dc) {
  RECT client{};
  GetClientRect(window_, &client);
  FillRect(dc, &client, background_);
}

// Runs inside DestroyWindow, whoever called it. The shell is detached before the port closes, and
// port_ is cleared so that later messages can't reach a closed view. The quit message then ends
// the thread's message loop.
void MainWindow::onDestroy() {
  shell_.detach();
  if (port_ != nullptr) port_->close();
  port_ = nullptr;
  PostQuitMessage(0);
}

// Does nothing without both a view and a window, so callers needn't check whether either has gone.
void MainWindow::fitView() {
  if (port_ == nullptr || window_ == nullptr) return;
  RECT client{};
  if (GetClientRect(window_, &client)) port_->setBounds(client);
}

// Sizes set before the view existed may not have reached it, so a successful start fits it once
// more.
void MainWindow::onViewReady(const Status& made) {
  if (!made) {
    end(Error(format("WebView2: the page's view could not be made: %v", made.error())));
    return;
  }
  shell_.log(Level::Debug, "the page's view is ready");
  fitView();
}

void MainWindow::onPageMessage(std::string_view source, std::string_view text) {
  if (window_ == nullptr) return;
  receivePageMessage(shell_, window_, source, text);
}

// The count is never reset: the first failure reloads the page, and a second one ends the window
// however much later it comes.
void MainWindow::onProcessFailed() {
  if (window_ == nullptr) return;
  if (++processFailures_ == 1) {
    shell_.log(Level::Error, "the page's web view process failed; reloading the page");
    if (port_ != nullptr) port_->reload();
    return;
  }
  end(Error("WebView2: the page's web view process failed again after a reload"));
}

// Unlike a failed page process, this gets no reload: the window ends at the first loss.
void MainWindow::onViewLost() {
  if (window_ == nullptr) return;
  end(Error("WebView2: the browser process that showed the page has ended"));
}

// DestroyWindow runs onDestroy before it returns, so window_ and port_ are null afterwards and
// callers must not count on them. The reason is stored first, for failure() to report once the
// loop has ended.
void MainWindow::end(Error why) {
  shell_.log(Level::Error, why.message());
  if (!failure_) failure_ = std::move(why);
  if (window_ != nullptr) DestroyWindow(window_);
}

}  // namespace qor::shell::webview2
