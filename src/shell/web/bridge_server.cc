#include "shell/web/bridge_server.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/assets.h"
#include "shell/web/sse.h"
#include "shell/web/token.h"

namespace qor::shell {
namespace {

constexpr std::string_view kCallPrefix = "/bridge/call/";
constexpr std::string_view kEventsPath = "/bridge/events";
constexpr std::string_view kTokenHeader = "X-Qor-Token";
// Arguments are small records; a larger body is refused before it is read.
constexpr goffset kMaxArgument = 1 << 20;
// An events client that stops reading is dropped once this much waits for it (far more than
// the events of one turn of the loop, which are small records).
constexpr std::size_t kMaxUnsent = 4 << 20;
constexpr guint kKeepAliveSeconds = 15;
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Set on a call's thread while the application handles it.
thread_local std::optional<std::uint64_t> tCurrentCall;

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view methodOf(SoupServerMessage* message) {
  return soup_server_message_get_method(message);
}

std::string_view queryValue(GHashTable* query, const char* name) {
  if (query == nullptr) return {};
  const auto* value = static_cast<const char*>(g_hash_table_lookup(query, name));
  return value != nullptr ? std::string_view(value) : std::string_view();
}

std::string_view headerValue(SoupServerMessage* message, const char* name) {
  const char* value =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool announcesBody(SoupServerMessage* message) {
  auto* headers = soup_server_message_get_request_headers(message);
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(headers) > 0;
    default:
      return true;
  }
}

constexpr std::string_view kSafeHeaders =
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\nConnection: close\r\n";

void setSafeHeaders(SoupServerMessage* message) {
  auto* headers = soup_server_message_get_response_headers(message);
  // One request per connection: libsoup 3.2 never closes a kept-alive connection that its
  // client has closed, and a refused request's body is then never read.
  soup_message_headers_replace(headers, "Connection", "close");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
}

}  // namespace

BridgeServer::BridgeServer(std::shared_ptr<Loop> loop, Application& app, std::string token,
                           ConnectionLimits limits)
    : loop_(std::move(loop)),
      app_(app),
      token_(std::move(token)),
      server_(SOUP_SERVER(g_object_new_with_properties(SOUP_TYPE_SERVER, 0, nullptr, nullptr))),
      connections_(server_, loop_->context(), limits) {
  soup_server_add_early_handler(server_, nullptr, &BridgeServer::onEarly, this, nullptr);
  soup_server_add_handler(server_, nullptr, &BridgeServer::onRequest, this, nullptr);
  g_signal_connect(server_, "request-finished", G_CALLBACK(&BridgeServer::onFinished), this);
  g_signal_connect(server_, "request-aborted", G_CALLBACK(&BridgeServer::onFinished), this);
}

BridgeServer::~BridgeServer() {
  for (GSource* source : {keepAlive_, stopTimer_}) {
    if (source == nullptr) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  // Nothing of ours may run while libsoup tears the connections down.
  g_signal_handlers_disconnect_by_data(server_, this);
  for (auto& client : clients_) g_signal_handlers_disconnect_by_data(client.message, this);
  soup_server_disconnect(server_);
  for (auto& client : clients_) g_object_unref(client.message);
  for (auto& [id, message] : calls_) g_object_unref(message);
  g_object_unref(server_);
}

Result<int> BridgeServer::listen(int port) {
  const auto listening = connections_.listen(port);
  if (!listening) return fail(listening.error());
  port_ = *listening;

  keepAlive_ = g_timeout_source_new_seconds(kKeepAliveSeconds);
  g_source_set_callback(keepAlive_, &BridgeServer::onKeepAlive, this, nullptr);
  g_source_attach(keepAlive_, loop_->context());
  return port_;
}

BridgeServer::Route BridgeServer::routeOf(std::string_view path) {
  if (path == kEventsPath) return Route::Events;
  if (path.starts_with(kCallPrefix)) return Route::Call;
  if (path == "/bridge" || path.starts_with("/bridge/")) return Route::UnknownBridge;
  return Route::Asset;
}

bool BridgeServer::hostAllowed(SoupServerMessage* message) const {
  const std::string_view host = headerValue(message, "Host");
  const std::string port = ":" + std::to_string(port_);
  if (!host.ends_with(port)) return false;
  const std::string_view name = host.substr(0, host.size() - port.size());
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

std::optional<BridgeServer::Reply> BridgeServer::screen(SoupServerMessage* message,
                                                        std::string_view path,
                                                        GHashTable* query) const {
  if (!serving_) return Reply{503, kText, "the launcher is closing\n"};
  if (!hostAllowed(message)) return Reply{403, kText, "host not allowed\n"};
  switch (routeOf(path)) {
    case Route::Call:
      return screenCall(message);
    case Route::Events:
      return screenEvents(message, query);
    case Route::Asset:
      return screenAsset(message, path);
    case Route::UnknownBridge:
      break;
  }
  return Reply{404, kText, "not found\n"};
}

// The token first, so that nothing about the bridge is told without it.
std::optional<BridgeServer::Reply> BridgeServer::screenCall(SoupServerMessage* message) const {
  if (!tokensEqual(token_, headerValue(message, kTokenHeader.data()))) {
    return Reply{403, kText, "forbidden\n"};
  }
  if (methodOf(message) != "POST") return Reply{405, kText, "method not allowed\n"};
  auto* headers = soup_server_message_get_request_headers(message);
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return std::nullopt;
    case SOUP_ENCODING_CONTENT_LENGTH:
      if (soup_message_headers_get_content_length(headers) > kMaxArgument) {
        return Reply{413, kText, "argument too large\n"};
      }
      return std::nullopt;
    default:
      // A body of unannounced length could grow without bound before we see it.
      return Reply{411, kText, "length required\n"};
  }
}

std::optional<BridgeServer::Reply> BridgeServer::screenEvents(SoupServerMessage* message,
                                                              GHashTable* query) const {
  if (!tokensEqual(token_, queryValue(query, "token"))) return Reply{403, kText, "forbidden\n"};
  if (methodOf(message) != "GET") return Reply{405, kText, "method not allowed\n"};
  return refuseBody(message);
}

// The page's routes take no body. One that is announced is refused at once, before a byte of it
// is read: a client that announces a body and sends it slowly, or never, would otherwise hold
// its connection busy for as long as it likes.
std::optional<BridgeServer::Reply> BridgeServer::refuseBody(SoupServerMessage* message) {
  auto* headers = soup_server_message_get_request_headers(message);
  switch (soup_message_headers_get_encoding(headers)) {
    case SOUP_ENCODING_NONE:
      return std::nullopt;
    case SOUP_ENCODING_CONTENT_LENGTH:
      if (soup_message_headers_get_content_length(headers) == 0) return std::nullopt;
      return Reply{413, kText, "a page request takes no body\n"};
    default:
      return Reply{411, kText, "length required\n"};
  }
}

std::optional<BridgeServer::Reply> BridgeServer::screenAsset(SoupServerMessage* message,
                                                             std::string_view path) {
  if (findAsset(path) == nullptr) return Reply{404, kText, "not found\n"};
  const std::string_view method = methodOf(message);
  if (method != "GET" && method != "HEAD") return Reply{405, kText, "method not allowed\n"};
  return refuseBody(message);
}

void BridgeServer::onEarly(SoupServer*, SoupServerMessage* message, const char* path,
                           GHashTable* query, gpointer self) {
  auto* server = static_cast<BridgeServer*>(self);
  // Not yet a request in progress: until its body has come, the connection counts as idle, so
  // that a body that stalls is dropped with the idle ones instead of holding a place.
  const auto refusal = server->screen(message, path, query);
  // Only a call's body is kept.
  if (refusal || routeOf(path) != Route::Call) {
    soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  }
  if (!refusal) return;
  if (refusal->status == 405) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 allowedMethods(routeOf(path)));
  }
  // The status set here keeps the request from its handler, whatever comes next.
  respond(message, *refusal);
  // libsoup reads a request's whole body before it writes the answer: a refused request with a
  // body to come is answered here instead, and its connection ended, so the body is not read.
  if (announcesBody(message)) server->connections_.answerAndDrop(message, rawAnswer(*refusal));
}

const char* BridgeServer::allowedMethods(Route route) {
  switch (route) {
    case Route::Call:
      return "POST";
    case Route::Events:
      return "GET";
    case Route::Asset:
    case Route::UnknownBridge:
      break;
  }
  return "GET, HEAD";
}

void BridgeServer::onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                             gpointer self) {
  auto* server = static_cast<BridgeServer*>(self);
  // The whole request is in: from here on only its answer (or an event stream) keeps it busy.
  server->connections_.requestStarted(message);
  const std::string_view route = path;
  switch (routeOf(route)) {
    case Route::Call:
      server->startCall(message, std::string(route.substr(kCallPrefix.size())));
      return;
    case Route::Events:
      server->subscribe(message);
      return;
    case Route::Asset: {
      const Asset* asset = findAsset(route);
      setSafeHeaders(message);
      soup_server_message_set_status(message, 200, nullptr);
      soup_server_message_set_response(message, asset->mime.data(), SOUP_MEMORY_STATIC,
                                       asset->bytes.data(), asset->bytes.size());
      return;
    }
    case Route::UnknownBridge:
      respond(message, Reply{404, kText, "not found\n"});
      return;
  }
}

std::string BridgeServer::rawAnswer(const Reply& reply) {
  return format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n%s",
                reply.status, soup_status_get_phrase(reply.status), reply.contentType,
                reply.body.size(), kSafeHeaders, reply.body);
}

void BridgeServer::respond(SoupServerMessage* message, const Reply& reply) {
  setSafeHeaders(message);
  soup_server_message_set_status(message, reply.status, nullptr);
  soup_server_message_set_response(message, reply.contentType.c_str(), SOUP_MEMORY_COPY,
                                   reply.body.data(), reply.body.size());
}

BridgeServer::Reply BridgeServer::runCall(Application& app, const std::string& operation,
                                          const std::string& argument,
                                          std::uint64_t arrival) noexcept {
  try {
    const CallResult result = app.call(operation, argument, arrival);
    switch (result.kind) {
      case CallResult::Kind::UnknownOperation:
        return Reply{404, kText, "unknown operation\n"};
      case CallResult::Kind::Rejected:
        return Reply{200, kJson, R"({"ok":false,"error":)" + dumpJson(result.value) + "}"};
      case CallResult::Kind::Ok:
        break;
    }
    const std::string& value = result.value.empty() ? std::string("null") : result.value;
    if (!nlohmann::json::accept(value)) {
      return Reply{500, kText, "the operation's result is not JSON\n"};
    }
    return Reply{200, kJson, R"({"ok":true,"result":)" + value + "}"};
  } catch (const std::exception& e) {
    return Reply{500, kText, format("the operation failed: %s\n", e.what())};
  } catch (...) {
    return Reply{500, kText, "the operation failed\n"};
  }
}

void BridgeServer::startCall(SoupServerMessage* message, std::string operation) {
  if (operation.empty() || operation.find('/') != std::string::npos) {
    respond(message, Reply{404, kText, "unknown operation\n"});
    return;
  }
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string argument(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);

  const std::uint64_t id = nextCall_++;
  // Here, on the loop, calls arrive in the page's order; their threads may start in any other.
  const std::uint64_t arrival = app_.arrive();
  try {
    std::thread([this, loop = loop_, &app = app_, id, arrival, operation = std::move(operation),
                 argument = std::move(argument)] {
      tCurrentCall = id;
      Reply reply = runCall(app, operation, argument, arrival);
      tCurrentCall.reset();
      // The task runs only while the loop (and with it this server) is there.
      loop->post([this, id, reply = std::move(reply)] { finishCall(id, reply); });
    }).detach();
  } catch (const std::system_error&) {
    respond(message, Reply{503, kText, "no thread for the call\n"});
    return;
  }
  calls_.emplace(id, static_cast<SoupServerMessage*>(g_object_ref(message)));
  soup_server_message_pause(message);
}

void BridgeServer::finishCall(std::uint64_t id, const Reply& reply) {
  const auto found = calls_.find(id);
  if (found == calls_.end()) return;
  SoupServerMessage* message = found->second;
  calls_.erase(found);
  respond(message, reply);
  soup_server_message_unpause(message);
  g_object_unref(message);
  // The answer is written by the next turns of the loop, which the closing shell still runs.
  if (stopAfter_ == id) loop_->quit();
}

std::optional<std::uint64_t> BridgeServer::currentCall() { return tCurrentCall; }

void BridgeServer::stopLoop(std::optional<std::uint64_t> afterCall) {
  if (!afterCall || !calls_.contains(*afterCall)) {
    loop_->quit();
    return;
  }
  stopAfter_ = afterCall;
  if (stopTimer_ == nullptr) {
    stopTimer_ = g_timeout_source_new(1000);
    g_source_set_callback(stopTimer_, &BridgeServer::onStopTimer, this, nullptr);
    g_source_attach(stopTimer_, loop_->context());
  }
}

gboolean BridgeServer::onStopTimer(gpointer self) {
  static_cast<BridgeServer*>(self)->loop_->quit();
  return G_SOURCE_REMOVE;
}

void BridgeServer::subscribe(SoupServerMessage* message) {
  auto* headers = soup_server_message_get_response_headers(message);
  setSafeHeaders(message);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  const bool chunked = soup_server_message_get_http_version(message) != SOUP_HTTP_1_0;
  soup_message_headers_set_encoding(headers, chunked ? SOUP_ENCODING_CHUNKED : SOUP_ENCODING_EOF);
  soup_server_message_set_status(message, 200, nullptr);
  // Sent chunks are not kept: the stream lasts as long as the page.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
  g_signal_connect(message, "wrote-body-data", G_CALLBACK(&BridgeServer::onWroteBodyData), this);
  clients_.push_back(EventsClient{static_cast<SoupServerMessage*>(g_object_ref(message))});
  // A first comment tells the client that it is subscribed.
  send(clients_.back(), ": subscribed\n\n");
}

void BridgeServer::send(EventsClient& client, std::string_view chunk) {
  if (client.unsent + chunk.size() > kMaxUnsent) {
    // The client has stopped reading: end its connection; request-aborted then drops it.
    connections_.drop(client.message);
  } else {
    client.unsent += chunk.size();
    soup_message_body_append(soup_server_message_get_response_body(client.message),
                             SOUP_MEMORY_COPY, chunk.data(), chunk.size());
  }
  soup_server_message_unpause(client.message);
}

void BridgeServer::broadcast(std::string_view chunk) {
  for (auto& client : clients_) send(client, chunk);
}

void BridgeServer::unsubscribe(SoupServerMessage* message) {
  const auto found = std::ranges::find(clients_, message, &EventsClient::message);
  if (found == clients_.end()) return;
  g_signal_handlers_disconnect_by_data(message, this);
  clients_.erase(found);
  g_object_unref(message);
}

void BridgeServer::onFinished(SoupServer*, SoupServerMessage* message, gpointer self) {
  auto* server = static_cast<BridgeServer*>(self);
  server->connections_.requestFinished(message);
  server->unsubscribe(message);
}

void BridgeServer::onWroteBodyData(SoupServerMessage* message, guint size, gpointer self) {
  auto& clients = static_cast<BridgeServer*>(self)->clients_;
  const auto found = std::ranges::find(clients, message, &EventsClient::message);
  if (found != clients.end()) found->unsent -= std::min<std::size_t>(found->unsent, size);
}

gboolean BridgeServer::onKeepAlive(gpointer self) {
  static_cast<BridgeServer*>(self)->broadcast(kSseKeepAlive);
  return G_SOURCE_CONTINUE;
}

}  // namespace qor::shell
