/*
 * Turns the page's JSON texts into calls and the application's results back into texts. A call
 * read by parseBridgeMessage is run by runBridgeCall, which passes the application's result
 * through replyFor. When parsing fails, bridgeMessageId reads the same text again to see whether a
 * waiting call can still be answered. Both readers use idOf, so they agree on which ids are
 * usable. No state is kept between calls.
 */
#include "shell/bridge_message.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace qor::shell {
namespace {

// A page's numbers are doubles: beyond this an id would not come back as it went.
constexpr std::int64_t kMaxExactId = std::int64_t{1} << 53;

Result<std::int64_t> idOf(const nlohmann::json& message) {
  const auto found = message.find("id");
  if (found == message.end()) return fail("no call id");
  std::int64_t id = 0;
  if (found->is_number_unsigned()) {
    // Compared while still unsigned: 18446744073709551615 cast first would become -1 and pass the
    // range check below.
    if (found->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxExactId)) {
      return fail("the call id is out of range");
    }
    id = static_cast<std::int64_t>(found->get<std::uint64_t>());
  } else if (found->is_number_integer()) {
    id = found->get<std::int64_t>();
  } else if (found->is_number_float()) {
    const double value = found->get<double>();
    // The range comes first because casting a double that does not fit int64 is undefined. Then
    // 7.0 is taken as 7, while 7.5 casts to 7, differs and is refused.
    if (!(value >= -static_cast<double>(kMaxExactId) &&
          value <= static_cast<double>(kMaxExactId)) ||
        static_cast<double>(static_cast<std::int64_t>(value)) != value) {
      return fail("the call id is not an integer");
    }
    id = static_cast<std::int64_t>(value);
  } else {
    return fail("the call id is not a number");
  }
  // Only the signed branch still needs this check; it catches ids such as -9007199254740993.
  if (id < -kMaxExactId || id > kMaxExactId) return fail("the call id is out of range");
  return id;
}

std::string dump(const nlohmann::json& value) {
  // The replacement keeps a stray byte from a file name or a server from failing the message.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<BridgeCall> parseBridgeMessage(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) {
    return fail(format("message of %d bytes is too large", text.size()));
  }
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return fail("message is not JSON");
  if (!message.is_object()) return fail("message is not an object");

  auto id = idOf(message);
  if (!id) return fail(id.error());

  const auto op = message.find("op");
  if (op == message.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
    return fail(format("call %d has no operation name", *id));
  }

  BridgeCall call{.id = *id, .operation = op->get<std::string>()};
  const auto arg = message.find("arg");
  if (arg != message.end() && !arg->is_null()) {
    // Parsed text is valid UTF-8, so dumping it cannot throw.
    call.argument = arg->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return call;
}

std::optional<std::int64_t> bridgeMessageId(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return std::nullopt;
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON gives a discarded value, which is not an object either.
  if (!message.is_object()) return std::nullopt;
  auto id = idOf(message);
  if (!id) return std::nullopt;
  return *id;
}

PageReply replyFor(std::string_view operation, const CallResult& result) {
  switch (result.kind) {
    case CallResult::Kind::UnknownOperation:
      return {false, format("unknown operation %s", operation)};
    case CallResult::Kind::Rejected:
      return {false, result.value};
    case CallResult::Kind::Ok:
      break;
  }
  if (result.value.empty()) return {true, "null"};
  // The text is only checked here and passed on unchanged, since the page parses it itself.
  if (!nlohmann::json::accept(result.value)) {
    return {false, format("the result of %s is not JSON", operation)};
  }
  return {true, result.value};
}

std::string replyJson(std::int64_t id, const PageReply& reply) {
  // The reply's text is nested as a string: a result {"a":1} travels as "{\"a\":1}".
  return dump(nlohmann::json{{"id", id}, {"ok", reply.ok}, {"text", reply.text}});
}

std::string eventJson(std::string_view event, std::string_view payloadJson) {
  return dump(nlohmann::json{{"event", std::string(event)}, {"text", std::string(payloadJson)}});
}

PageReply runBridgeCall(Application& app, const BridgeCall& call, std::uint64_t arrival) noexcept {
  try {
    // replyFor is inside the try as well, so an exception while the answer is built also becomes a
    // rejection.
    return replyFor(call.operation, app.call(call.operation, call.argument, arrival));
  } catch (const std::exception& e) {
    return {false, format("the operation failed: %s", e.what())};
  } catch (...) {
    return {false, "the operation failed"};
  }
}

}  // namespace qor::shell
