#include "shell/webview2/bridge.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "shell/bridge_message.h"
#include "shell/shell_tasks.h"
#include "shell/webview2/page_messages.h"

namespace qor::shell::webview2 {
namespace {

void startCall(WindowShell& shell, BridgeCall call) {
  // Here, on the window's thread, calls arrive in the page's order.
  startBridgeCall(shell.app(), shell, std::move(call),
                  [shell = shell.shared_from_this()](std::int64_t id, const PageReply& reply) {
                    shell->answerCall(id, reply);
                  });
}

// The pointer's primary button, whichever physical button that is.
bool primaryButtonDown() {
  const int button = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  return (GetAsyncKeyState(button) & 0x8000) != 0;
}

void beginDrag(HWND window) {
  // A late message (the button already released) must not start a move that follows the
  // pointer until the next click.
  if (!primaryButtonDown()) return;
  ReleaseCapture();
  // The system's own move loop, as if the title bar had been pressed.
  SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

}  // namespace

void receivePageMessage(WindowShell& shell, HWND window, std::string_view source,
                        std::string_view text) {
  if (!fromOrigin(source, kPageOrigin)) {
    shell.log(Level::Debug, format("message from %q dropped", source.substr(0, 200)));
    return;
  }
  if (isDragRequest(text)) {
    beginDrag(window);
    return;
  }
  auto call = parseBridgeMessage(text);
  if (!call) {
    shell.log(Level::Warning, format("bridge message dropped: %v", call.error()));
    return;
  }
  startCall(shell, std::move(*call));
}

}  // namespace qor::shell::webview2
