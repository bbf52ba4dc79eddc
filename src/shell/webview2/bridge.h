// The page's messages as the window's thread receives them: calls go to the application on
// threads of their own, the drag request moves the window, anything else is dropped.
#pragma once

#include <windows.h>

#include <string_view>

#include "shell/webview2/window_shell.h"

namespace qor::shell::webview2 {

// Window thread: one message the page posted from the document `source`.
void receivePageMessage(WindowShell& shell, HWND window, std::string_view source,
                        std::string_view text);

}  // namespace qor::shell::webview2
