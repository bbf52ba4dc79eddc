// The Shell that the application sees while it runs in the Windows window. Every call may come
// from any thread; whatever touches the window or the view is queued for the window's thread,
// which a posted message wakes. Once the window has gone, log and emit are dropped, dialogs
// fail and the window operations do nothing; the object stays valid for the rest of the
// process, because the application keeps it.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_message.h"
#include "shell/shell.h"
#include "shell/shell_tasks.h"
#include "shell/webview2/web_view_port.h"

namespace qor::shell::webview2 {

// The message that tells the window's thread to run the queued tasks.
inline constexpr UINT kRunTasks = WM_APP + 1;

// Where the shell's lines go; null drops them.
using LogSink = std::function<void(Level, std::string_view)>;

// The dialogs as the window's thread runs them (modal, owned by `owner`).
struct WindowDialogs {
  std::function<Result<std::string>(HWND owner, const QuestionDialog&)> question;
  std::function<Result<std::string>(HWND owner, const FolderDialog&)> chooseFolder;
};

class WindowShell final : public Shell, public std::enable_shared_from_this<WindowShell> {
 public:
  WindowShell(Application& app, LogSink log, WindowDialogs dialogs);

  void log(Level level, std::string_view message) override;
  void emit(std::string_view event, std::string_view payloadJson) override;
  // Both block the calling worker until the user answers; they fail on the window's own
  // thread (which would wait for itself) and once the window has gone.
  Result<std::string> question(const QuestionDialog& dialog) override;
  Result<std::string> chooseFolder(const FolderDialog& dialog) override;
  void minimise() override;
  void unminimise() override;
  void show() override;
  // Runs the before-close hook on a thread of its own and destroys the window unless the hook
  // keeps it. The window's own close requests (WM_CLOSE) come here too.
  void quit() override;

  Application& app() { return app_; }

  // Window thread: the window and its view are up; the shell now serves them.
  void attach(HWND window, WebViewPort* port);
  // Window thread (WM_DESTROY): from now on nothing reaches the window; queued tasks are
  // dropped and waiting dialogs fail.
  void detach();
  // After the loop: logging ends too.
  void retire();
  // Window thread (kRunTasks): runs the queued tasks, oldest first.
  void runTasks();

  // Any thread: delivers the answer of the page's call `id`.
  void answerCall(std::int64_t id, const PageReply& reply);
  // Runs app.startup on a thread of its own.
  void runStartup();
  // Runs `work` on a thread of its own; `what` names it in the log when no thread can be had.
  // False when none could be had.
  bool detached(std::string_view what, std::function<void()> work);

 private:
  bool isOpen() const;
  bool onWindowThread() const;
  // Runs `task` on the window's thread if the window is still there by then.
  void onWindow(std::function<void(HWND, WebViewPort&)> task);
  void postToPage(std::string json);
  Result<std::string> waitForDialog(std::function<Result<std::string>(HWND)> open);

  Application& app_;
  const WindowDialogs dialogs_;
  mutable std::mutex mu_;
  bool open_ = false;
  LogSink log_;
  HWND window_ = nullptr;
  DWORD windowThread_ = 0;
  std::deque<std::function<void(HWND, WebViewPort&)>> tasks_;
  bool wakePosted_ = false;                              // a kRunTasks is on its way
  std::vector<std::shared_ptr<PendingAnswer>> waiting_;  // dialogs under way
  // Window thread only.
  WebViewPort* port_ = nullptr;
};

}  // namespace qor::shell::webview2
