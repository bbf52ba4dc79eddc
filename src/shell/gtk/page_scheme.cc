#include "shell/gtk/page_scheme.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "shell/assets.h"

namespace qor::shell {
namespace {

constexpr std::string_view kHost = "app";

// The asset a request names, or null. Only qor://app/ serves files, and the path's escapes
// are undone before the (exact) lookup.
const Asset* requestedAsset(WebKitURISchemeRequest* request) {
  GUri* uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (uri == nullptr) return nullptr;
  const Asset* asset = nullptr;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && host == kHost) {
    if (char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
      asset = findAsset(path);
      g_free(path);
    }
  }
  g_uri_unref(uri);
  return asset;
}

// "text/javascript; charset=utf-8" -> "text/javascript": WebKit takes the bare type here.
std::string bareType(std::string_view mime) { return std::string(mime.substr(0, mime.find(';'))); }

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
            std::string_view bytes) {
  GInputStream* body =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, bareType(mime).c_str());
  // The page's fetch() sees the type too, and nothing is guessed from the bytes.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void onRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) != "GET") {
    finish(request, 405, "Method Not Allowed", "text/plain", "method not allowed\n");
    return;
  }
  // The embedded bytes live as long as the program: the stream borrows them.
  if (const Asset* asset = requestedAsset(request)) {
    finish(request, 200, "OK", asset->mime, asset->bytes);
  } else {
    finish(request, 404, "Not Found", "text/plain", "not found\n");
  }
}

}  // namespace

void registerPageScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, &onRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace qor::shell
