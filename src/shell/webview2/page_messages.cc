#include "shell/webview2/page_messages.h"

#include <nlohmann/json.hpp>

namespace qor::shell::webview2 {
using nlohmann::json;

bool fromOrigin(std::string_view source, std::string_view origin) {
  if (!source.starts_with(origin)) return false;
  if (source.size() == origin.size()) return true;
  const char next = source[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool isDragRequest(std::string_view text) {
  // A drag request is a few bytes; a long text is a call or nothing.
  if (text.size() > 256) return false;
  const json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return false;
  const auto drag = value.find("drag");
  return drag != value.end() && drag->is_boolean() && drag->get<bool>();
}

}  // namespace qor::shell::webview2
