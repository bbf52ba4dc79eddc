// Reading the engine's own JSON files in the exact compact form it writes them, without a general
// parser: no white space, members in a fixed order, integers and strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::patcher {

// A cursor over JSON text. Every step either matches the text exactly and moves past it, or
// returns false and leaves the cursor where it was, so a reader gives up at the first thing it
// does not expect and hands the whole text to the general parser: only the speed of reading
// depends on this class, never the outcome. Within what it accepts it reads as a JSON parser
// does: strings must be valid UTF-8 without raw control characters, and integers have no
// leading zeros.
class CompactJson {
 public:
  explicit CompactJson(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // Moves past `text` when the input continues with exactly these bytes.
  bool literal(std::string_view text);

  // A string; its value replaces `out`. Gives up at a "\u" escape, which the general parser
  // reads with its own rules for surrogates.
  bool string(std::string& out);

  // An integer that fits in 64 bits with a sign (the smallest one excepted).
  bool integer(std::int64_t& out);

  bool atEnd() const { return at_ == end_; }

  // How many bytes are left.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  bool escapedString(const char* from, std::string& out);

  const char* at_;
  const char* end_;
};

}  // namespace qor::patcher
