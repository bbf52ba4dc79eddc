// The WebView2 window's side of the page's messages, as data: which source may talk to the
// shell, which message asks for a window drag, and the JSON texts of replies and events. No
// Win32 here, so the rules are checked on every system. The replies' and events' texts are
// every transport's (replyJson, eventJson in bridge_message.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/bridge_message.h"

namespace qor::shell::webview2 {

// True when `source` (the URI of the document that posted a message) is a document of
// `origin` itself: the origin alone or followed by "/", "?" or "#". A longer host that only
// begins with the origin's ("https://a.invalid.example") is another origin.
bool fromOrigin(std::string_view source, std::string_view origin);

// True for the page's request to start moving the window: a JSON object whose "drag" is true.
bool isDragRequest(std::string_view text);

}  // namespace qor::shell::webview2
