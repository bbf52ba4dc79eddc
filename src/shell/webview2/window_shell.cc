#include "shell/webview2/window_shell.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/webview2/page_messages.h"

namespace qor::shell::webview2 {
namespace {

const Error kWindowGone("the window has closed");

}  // namespace

WindowShell::WindowShell(Application& app, LogSink log, WindowDialogs dialogs)
    : app_(app), dialogs_(std::move(dialogs)), log_(std::move(log)) {}

bool WindowShell::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool WindowShell::onWindowThread() const {
  std::lock_guard lock(mu_);
  return windowThread_ != 0 && GetCurrentThreadId() == windowThread_;
}

void WindowShell::log(Level level, std::string_view message) {
  // Under the lock, so that no line is still being written once retire() has returned.
  std::lock_guard lock(mu_);
  if (!log_) return;
  try {
    log_(level, message);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void WindowShell::onWindow(std::function<void(HWND, WebViewPort&)> task) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  tasks_.push_back(std::move(task));
  // One wake-up per batch: the window's thread drains everything queued by then, and a flood
  // of events cannot fill the thread's message queue. A wake-up that could not be posted is
  // tried again with the next task rather than leaving the queue asleep.
  if (!wakePosted_) wakePosted_ = PostMessageW(window_, kRunTasks, 0, 0) != 0;
}

void WindowShell::runTasks() {
  {
    std::lock_guard lock(mu_);
    wakePosted_ = false;
  }
  while (true) {
    std::function<void(HWND, WebViewPort&)> task;
    HWND window = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!open_ || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      window = window_;
    }
    // One at a time: a task that runs a dialog runs a loop of its own, which drains the
    // tasks queued meanwhile in their order.
    try {
      task(window, *port_);
    } catch (const std::exception& e) {
      log(Level::Error, format("window task failed: %s", e.what()));
    }
  }
}

void WindowShell::postToPage(std::string json) {
  onWindow([this, json = std::move(json)](HWND, WebViewPort& port) {
    const Status posted = port.postJson(json);
    // The page was not ready for it (still loading, or gone): what the page misses is not the
    // application's failure.
    if (!posted) log(Level::Debug, format("message to the page failed: %v", posted.error()));
  });
}

void WindowShell::emit(std::string_view event, std::string_view payloadJson) {
  if (!isOpen()) return;
  postToPage(eventJson(event, payloadJson));
}

void WindowShell::answerCall(std::int64_t id, const PageReply& reply) {
  if (!isOpen()) return;
  postToPage(replyJson(id, reply));
}

Result<std::string> WindowShell::waitForDialog(std::function<Result<std::string>(HWND)> open) {
  if (onWindowThread()) return fail("a dialog cannot be awaited on the window's own thread");
  auto answer = std::make_shared<PendingAnswer>();
  {
    std::lock_guard lock(mu_);
    if (!open_) return fail(kWindowGone);
    waiting_.push_back(answer);
  }
  onWindow(
      [answer, open = std::move(open)](HWND window, WebViewPort&) { answer->set(open(window)); });
  Result<std::string> result = answer->wait();
  std::lock_guard lock(mu_);
  std::erase(waiting_, answer);
  return result;
}

Result<std::string> WindowShell::question(const QuestionDialog& dialog) {
  if (!dialogs_.question) return fail("this window has no question dialog");
  return waitForDialog([this, dialog](HWND owner) { return dialogs_.question(owner, dialog); });
}

Result<std::string> WindowShell::chooseFolder(const FolderDialog& dialog) {
  if (!dialogs_.chooseFolder) return fail("this window has no folder chooser");
  return waitForDialog([this, dialog](HWND owner) { return dialogs_.chooseFolder(owner, dialog); });
}

void WindowShell::minimise() {
  onWindow([](HWND window, WebViewPort&) { ShowWindow(window, SW_MINIMIZE); });
}

void WindowShell::unminimise() {
  onWindow([](HWND window, WebViewPort&) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  });
}

void WindowShell::show() {
  onWindow([](HWND window, WebViewPort&) {
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(window);
  });
}

bool WindowShell::detached(std::string_view what, std::function<void()> work) {
  return runDetached(*this, what, std::move(work));
}

void WindowShell::quit() {
  if (!isOpen()) return;
  // The hook may ask the user, and the question needs the window's loop running: never on the
  // window's thread, never on the caller's.
  detached("the before-close hook", [self = shared_from_this()] {
    if (askBeforeClose(self->app_, *self)) return;
    self->onWindow([](HWND window, WebViewPort&) { DestroyWindow(window); });
  });
}

void WindowShell::runStartup() { runStartupHook(app_, shared_from_this()); }

void WindowShell::attach(HWND window, WebViewPort* port) {
  port_ = port;
  std::lock_guard lock(mu_);
  window_ = window;
  windowThread_ = GetCurrentThreadId();
  open_ = true;
}

void WindowShell::detach() {
  std::vector<std::shared_ptr<PendingAnswer>> waiting;
  std::deque<std::function<void(HWND, WebViewPort&)>> dropped;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    window_ = nullptr;
    waiting.swap(waiting_);
    dropped.swap(tasks_);
  }
  port_ = nullptr;
  for (auto& answer : waiting) answer->set(fail(kWindowGone));
}

void WindowShell::retire() {
  std::lock_guard lock(mu_);
  log_ = nullptr;
}

}  // namespace qor::shell::webview2
