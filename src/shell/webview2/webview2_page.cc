#include "shell/webview2/webview2_page.h"

#include "shell/assets.h"

namespace qor::shell::webview2 {
namespace {

std::optional<int> hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// `text` with its %XX escapes undone; nothing when an escape is cut short, not hexadecimal, or
// a NUL (which no embedded path holds, and which C strings further on would cut at).
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hexValue(text[i + 1]);
    const auto low = hexValue(text[i + 2]);
    if (!high || !low) return std::nullopt;
    const char byte = static_cast<char>(*high * 16 + *low);
    if (byte == '\0') return std::nullopt;
    out += byte;
    i += 2;
  }
  return out;
}

std::string headersFor(std::string_view mime) {
  // Nothing is guessed from the bytes, and nothing is kept: the page is always the program's own.
  std::string headers = "Content-Type: ";
  headers += mime;
  headers += "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
  return headers;
}

}  // namespace

bool isUnderOrigin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool mayNavigate(std::string_view uri, std::string_view origin) {
  return uri == "about:blank" || isUnderOrigin(uri, origin);
}

bool answersRequest(std::string_view uri) {
  return uri.starts_with("https:") || uri.starts_with("http:");
}

std::optional<std::string> requestedPath(std::string_view uri, std::string_view origin) {
  if (!isUnderOrigin(uri, origin)) return std::nullopt;
  std::string_view path = uri.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  return unescape(path);
}

PageResponse respond(std::string_view method, std::string_view uri, std::string_view origin) {
  if (method != "GET") {
    return {405, "Method Not Allowed", headersFor("text/plain; charset=utf-8"),
            "method not allowed\n"};
  }
  const Asset* asset = nullptr;
  if (const auto path = requestedPath(uri, origin)) asset = findAsset(*path);
  if (asset == nullptr) {
    return {404, "Not Found", headersFor("text/plain; charset=utf-8"), "not found\n"};
  }
  return {200, "OK", headersFor(asset->mime), asset->bytes};
}

}  // namespace qor::shell::webview2
