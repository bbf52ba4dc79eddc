// GTK and GVariant take UTF-8 text only.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace qor::shell {

// `text` up to its first NUL, with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string validUtf8(std::string_view text) {
  const std::string bounded(text.substr(0, text.find('\0')));
  if (g_utf8_validate(bounded.c_str(), -1, nullptr)) return bounded;
  gchar* valid = g_utf8_make_valid(bounded.c_str(), -1);
  std::string result(valid);
  g_free(valid);
  return result;
}

}  // namespace qor::shell
