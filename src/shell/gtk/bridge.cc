/*
 * Connects the page's two script message handlers to the window shell. A "qor" message has its
 * text copied out, is parsed, and goes to startBridgeCall with a callback that answers through the
 * shell. A "qorDrag" message goes straight to beginDrag, its content ignored. Both signal handlers
 * get the shell as a bare pointer, so it has to live as long as they are connected.
 */
#include "shell/gtk/bridge.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/bridge_message.h"
#include "shell/shell_tasks.h"

namespace qor::shell {
namespace {

// The callback shares ownership of the shell, so an answer that comes late still finds it alive.
void startCall(WindowShell& shell, BridgeCall call) {
  // Here, on the main loop, calls arrive in the page's order.
  startBridgeCall(shell.app(), shell, std::move(call),
                  [shell = shell.shared_from_this()](std::int64_t id, const PageReply& reply) {
                    shell->answerCall(id, reply);
                  });
}

// The message's text, or an error when the page posted something else.
Result<std::string> messageText(WebKitJavascriptResult* message) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return fail("message is not a text");
  gchar* text = jsc_value_to_string(value);
  std::string copy(text != nullptr ? text : "");
  g_free(text);
  return copy;
}

void onCallMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  // An exception must not unwind into the C code of GLib that calls this handler.
  try {
    auto text = messageText(message);
    auto call = text ? parseBridgeMessage(*text) : Result<BridgeCall>(fail(text.error()));
    if (!call) {
      shell.log(Level::Warning, format("bridge message dropped: %v", call.error()));
      return;
    }
    startCall(shell, std::move(*call));
  } catch (const std::exception& e) {
    shell.log(Level::Error, format("bridge message dropped: %s", e.what()));
  }
}

void onDragMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  static_cast<WindowShell*>(data)->beginDrag();
}

}  // namespace

void connectBridge(WebKitUserContentManager* content, WindowShell& shell) {
  webkit_user_content_manager_register_script_message_handler(content, "qor");
  webkit_user_content_manager_register_script_message_handler(content, "qorDrag");
  // The part after "::" must equal the registered handler name, or the signal never reaches the
  // callback.
  g_signal_connect(content, "script-message-received::qor", G_CALLBACK(&onCallMessage), &shell);
  g_signal_connect(content, "script-message-received::qorDrag", G_CALLBACK(&onDragMessage), &shell);
}

}  // namespace qor::shell
