#include "shell/web/sse.h"

namespace qor::shell {
namespace {

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string sseEvent(std::string_view name, std::string_view payload) {
  std::string event = "event: ";
  for (char c : name) {
    if (!isLineBreak(c)) event.push_back(c);
  }
  event.push_back('\n');
  // The stream's reader splits fields at CR, LF and CRLF alike; so do we.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < payload.size() && !isLineBreak(payload[end])) ++end;
    event.append("data: ").append(payload.substr(start, end - start)).push_back('\n');
    if (end == payload.size()) break;
    start = end + (payload.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  event.push_back('\n');
  return event;
}

}  // namespace qor::shell
