// What crosses between the page and a window shell, as data.
//
// The page posts each call as the JSON text
//   {"id":N,"op":"Name","arg":<value or null>}
// (to the message handler "qor" in the GTK window, through chrome.webview.postMessage in the
// WebView2 window). Its answer is a PageReply: in the GTK window it arrives through
// window.__qor.resolve(id, ok, text), where `text` is the result's JSON text when ok, else the
// text the promise is rejected with; events through window.__qor.emit(name, text) with the
// payload's JSON text. The WebView2 window and the stdio shell carry the same texts as the JSON
// messages replyJson and eventJson make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/shell.h"

namespace qor::shell {

// Calls carry small records; a larger message is refused unread.
inline constexpr std::size_t kMaxBridgeMessage = 1 << 20;

struct BridgeCall {
  std::int64_t id = 0;
  std::string operation;
  std::string argument;  // the argument's JSON text; empty when the page passed none (null)
};

// Reads one call. Fails on text that is not such an object or is longer than
// kMaxBridgeMessage, an id that is not an integer a page's number holds exactly, and a missing
// or empty operation name. A missing "arg" counts as null.
[[nodiscard]] Result<BridgeCall> parseBridgeMessage(std::string_view text);

// The id of a message that parseBridgeMessage refuses for what follows its id (no operation
// name): the call the sender waits for, to be answered with the refusal. Nothing when the
// message has no usable id.
std::optional<std::int64_t> bridgeMessageId(std::string_view text);

// The answer as the page receives it.
struct PageReply {
  bool ok = false;
  std::string text;

  friend bool operator==(const PageReply&, const PageReply&) = default;
};

// The page's answer to `operation` once the application returned `result`: the result's JSON
// text ("null" for none); the rejection's text; "unknown operation <name>" for an operation
// the application does not have. A result that is not JSON is turned into a rejection, so the
// page never parses garbage.
PageReply replyFor(std::string_view operation, const CallResult& result);

// {"id":N,"ok":true|false,"text":"..."}: `text` is the reply's text, passed as a string the page
// parses. Bytes that are not UTF-8 become U+FFFD.
std::string replyJson(std::int64_t id, const PageReply& reply);

// {"event":"name","text":"<payload JSON text>"}, with the same care for bytes.
std::string eventJson(std::string_view event, std::string_view payloadJson);

// Runs `call` on the application, numbered `arrival` (Application::arrive), and gives the page's
// answer. An operation that throws is answered with a rejection, so that no call of the page is
// left waiting.
PageReply runBridgeCall(Application& app, const BridgeCall& call, std::uint64_t arrival) noexcept;

}  // namespace qor::shell
