// Texts for the user's eyes in Win32 calls: UTF-16, and never refused.
#pragma once

#include <string>
#include <string_view>

namespace qor::shell::webview2 {

// `text` as UTF-16. A text that is not UTF-8 still shows: its ASCII as written, every other
// byte as "?".
std::wstring wideText(std::string_view text);

}  // namespace qor::shell::webview2
