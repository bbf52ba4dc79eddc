// The page's way in: the script message handlers "qor" (bound calls) and "qorDrag" (the page's
// drag area was pressed).
#pragma once

#include <webkit2/webkit2.h>

#include "shell/gtk/window_shell.h"

namespace qor::shell {

// Registers both handlers on `content`. A call message is parsed on the GTK thread (a
// malformed one is logged and dropped), runs app.call on a thread of its own, and its answer
// goes back to the page through `shell`. `shell` must outlive `content`.
void connectBridge(WebKitUserContentManager* content, WindowShell& shell);

}  // namespace qor::shell
