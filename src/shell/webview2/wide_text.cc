/*
 * Tries a strict conversion first and falls back to a byte-by-byte copy when that fails.
 */
#include "shell/webview2/wide_text.h"

#include "base/win32.h"

namespace qor::shell::webview2 {

std::wstring wideText(std::string_view text) {
  auto widened = win32::widen(text);
  if (widened) return *widened;
  std::wstring plain;
  // Unsigned, so bytes from 0x80 up cannot compare as negative and pass for ASCII: 41 FF gives
  // "A?".
  for (unsigned char c : text) plain.push_back(c < 0x80 ? static_cast<wchar_t>(c) : L'?');
  return plain;
}

}  // namespace qor::shell::webview2
