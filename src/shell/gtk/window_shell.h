// The Shell that the application sees while it runs in the window. Every call may come from
// any thread; whatever touches GTK is handed to the GTK thread. Once the window has gone, log
// and emit are dropped, dialogs fail and the window operations do nothing; the object itself
// stays valid for the rest of the process, because the application keeps it.
#pragma once

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_message.h"
#include "shell/file_logger.h"
#include "shell/gtk/dialogs.h"
#include "shell/shell.h"
#include "shell/shell_tasks.h"

namespace qor::shell {

class WindowShell final : public Shell, public std::enable_shared_from_this<WindowShell> {
 public:
  // `logger` may be null (nothing is logged); it must stay valid until retire().
  WindowShell(Application& app, FileLogger* logger);

  void log(Level level, std::string_view message) override;
  void emit(std::string_view event, std::string_view payloadJson) override;
  // Both block the calling worker until the user answers; they fail on the GTK thread itself
  // (which would wait for itself) and once the window has gone.
  Result<std::string> question(const QuestionDialog& dialog) override;
  Result<std::string> chooseFolder(const FolderDialog& dialog) override;
  void minimise() override;
  void unminimise() override;
  void show() override;
  // Runs the before-close hook on a thread of its own and destroys the window unless the hook
  // keeps it. The window's own close requests come here too.
  void quit() override;

  Application& app() { return app_; }

  // GTK thread: the window is up; the shell now serves it.
  void attach(GtkWindow* window, WebKitWebView* view);
  // GTK thread (the window's "destroy"): from now on nothing reaches the window; waiting
  // dialogs fail.
  void detach();
  // After the loop: logging ends too. The logger may go after this.
  void retire();

  // Any thread: delivers the answer of the page's call `id`.
  void answerCall(std::int64_t id, const PageReply& reply);
  // GTK thread: starts moving the window with the pointer, while its first button is held.
  void beginDrag();
  // Runs app.startup on a thread of its own.
  void runStartup();

 private:
  bool isOpen() const;
  // Runs `task` on the GTK thread if the window is still there by then.
  void onWindow(std::function<void(GtkWindow*, WebKitWebView*)> task);
  // Calls the page's function `body` with `arguments` (an a{sv} dictionary, consumed).
  void callPage(const char* body, GVariant* arguments);
  Result<std::string> waitForDialog(std::function<void(GtkWindow*, DialogAnswered)> open);

  Application& app_;
  mutable std::mutex mu_;
  bool open_ = false;
  FileLogger* logger_;
  std::vector<std::shared_ptr<PendingAnswer>> waiting_;  // dialogs under way
  // GTK thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace qor::shell
