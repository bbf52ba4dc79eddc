// The page's own URI scheme: qor://app/<path> answers with the embedded page files (assets.h)
// straight from memory.
#pragma once

#include <webkit2/webkit2.h>

namespace qor::shell {

inline constexpr const char* kPageScheme = "qor";
// The root document; every page file lives beside it under qor://app/.
inline constexpr const char* kPageUri = "qor://app/index.html";
inline constexpr const char* kPageOrigin = "qor://app/";

// Serves the scheme in `context` and marks it secure (the page gets a secure context) and
// CORS-enabled (module scripts and fetch() load from it). Call before any view of the context
// loads a page.
void registerPageScheme(WebKitWebContext* context);

}  // namespace qor::shell
