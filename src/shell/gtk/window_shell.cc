#include "shell/gtk/window_shell.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/utf8.h"

namespace qor::shell {
namespace {

const Error kWindowGone("the window has closed");

// The page's side of the bridge: fixed functions that take their values as arguments, so
// nothing the application returns is ever read as code. WebKit passes no GVariant boolean to a
// function ("invalid parameter"), so `ok` crosses as the number 1 or 0 and becomes the page's
// boolean here.
constexpr const char* kResolve = "window.__qor.resolve(id, ok === 1, text)";
constexpr const char* kEmit = "window.__qor.emit(name, text)";

struct PageCall {
  std::shared_ptr<WindowShell> shell;
  const char* body;
};

void onPageCalled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error == nullptr) return;
  // The page was not ready for it (still loading, or gone): what the page misses is not
  // the application's failure.
  try {
    call->shell->log(Level::Debug, format("page call %s failed: %s", call->body, error->message));
  } catch (...) {
  }
  g_error_free(error);
}

}  // namespace

WindowShell::WindowShell(Application& app, FileLogger* logger) : app_(app), logger_(logger) {}

bool WindowShell::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

void WindowShell::log(Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  if (logger_ != nullptr) logger_->write(level, message);
}

void WindowShell::onWindow(std::function<void(GtkWindow*, WebKitWebView*)> task) {
  if (!isOpen()) return;
  postToGtk([self = shared_from_this(), task = std::move(task)] {
    // Checked again on arrival: the window may have gone while the task waited.
    if (self->isOpen()) task(self->window_, self->view_);
  });
}

void WindowShell::callPage(const char* body, GVariant* arguments) {
  g_variant_ref_sink(arguments);
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, arguments, nullptr, nullptr, nullptr, &onPageCalled,
      new PageCall{.shell = shared_from_this(), .body = body});
  g_variant_unref(arguments);
}

void WindowShell::emit(std::string_view event, std::string_view payloadJson) {
  onWindow(
      [this, name = validUtf8(event), text = validUtf8(payloadJson)](GtkWindow*, WebKitWebView*) {
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
        callPage(kEmit, g_variant_builder_end(&arguments));
      });
}

void WindowShell::answerCall(std::int64_t id, const PageReply& reply) {
  onWindow([this, id, ok = reply.ok, text = validUtf8(reply.text)](GtkWindow*, WebKitWebView*) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    // A double: the page's numbers are, and ids are kept within their exact range.
    g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
    g_variant_builder_add(&arguments, "{sv}", "ok", g_variant_new_int32(ok ? 1 : 0));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
    callPage(kResolve, g_variant_builder_end(&arguments));
  });
}

Result<std::string> WindowShell::waitForDialog(
    std::function<void(GtkWindow*, DialogAnswered)> open) {
  if (onGtkThread()) return fail("a dialog cannot be awaited on the window's own thread");
  auto answer = std::make_shared<PendingAnswer>();
  {
    std::lock_guard lock(mu_);
    if (!open_) return fail(kWindowGone);
    waiting_.push_back(answer);
  }
  onWindow([answer, open = std::move(open)](GtkWindow* window, WebKitWebView*) {
    open(window, [answer](const Result<std::string>& result) { answer->set(result); });
  });
  Result<std::string> result = answer->wait();
  std::lock_guard lock(mu_);
  std::erase(waiting_, answer);
  return result;
}

Result<std::string> WindowShell::question(const QuestionDialog& dialog) {
  QuestionDialog shown = dialog;
  shown.title = validUtf8(dialog.title);
  shown.message = validUtf8(dialog.message);
  for (auto& button : shown.buttons) button = validUtf8(button);
  shown.defaultButton = validUtf8(dialog.defaultButton);
  shown.cancelButton = validUtf8(dialog.cancelButton);
  return waitForDialog([shown = std::move(shown)](GtkWindow* window, DialogAnswered answered) {
    openQuestion(window, shown, std::move(answered));
  });
}

Result<std::string> WindowShell::chooseFolder(const FolderDialog& dialog) {
  FolderDialog shown = dialog;
  shown.title = validUtf8(dialog.title);
  return waitForDialog([shown = std::move(shown)](GtkWindow* window, DialogAnswered answered) {
    openFolderChooser(window, shown, std::move(answered));
  });
}

void WindowShell::minimise() {
  onWindow([](GtkWindow* window, WebKitWebView*) { gtk_window_iconify(window); });
}

void WindowShell::unminimise() {
  onWindow([](GtkWindow* window, WebKitWebView*) { gtk_window_deiconify(window); });
}

void WindowShell::show() {
  onWindow([](GtkWindow* window, WebKitWebView*) { gtk_window_present(window); });
}

void WindowShell::quit() {
  if (!isOpen()) return;
  // The hook may ask the user, and the question needs the GTK loop running: never on the
  // GTK thread, never on the caller's.
  runDetached(*this, "the before-close hook", [self = shared_from_this()] {
    if (askBeforeClose(self->app_, *self)) return;
    self->onWindow(
        [](GtkWindow* window, WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(window)); });
  });
}

void WindowShell::runStartup() { runStartupHook(app_, shared_from_this()); }

void WindowShell::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  std::lock_guard lock(mu_);
  open_ = true;
}

void WindowShell::detach() {
  std::vector<std::shared_ptr<PendingAnswer>> waiting;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    waiting.swap(waiting_);
  }
  window_ = nullptr;
  view_ = nullptr;
  for (auto& answer : waiting) answer->set(fail(kWindowGone));
}

void WindowShell::retire() {
  std::lock_guard lock(mu_);
  logger_ = nullptr;
}

void WindowShell::beginDrag() {
  if (!isOpen()) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* surface = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (surface == nullptr || pointer == nullptr) return;
  // A late message (the button already released) must not start a move that follows the
  // pointer until the next click.
  GdkModifierType buttons{};
  gdk_device_get_state(pointer, surface, nullptr, &buttons);
  if ((buttons & GDK_BUTTON1_MASK) == 0) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace qor::shell
