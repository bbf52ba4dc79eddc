#include "patcher/compact_json.h"

#include <cstdint>
#include <cstring>

namespace qor::patcher {
namespace {

// The length of the well-formed UTF-8 sequence of more than one byte at `p`, or 0 when there is
// none: the ranges of the Unicode standard's table of well-formed byte sequences, which exclude
// overlong forms, surrogates and code points above U+10FFFF.
std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
  };
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Whether any byte of [from, to) needs more than copying: a backslash, a control character or a
// byte outside ASCII. Eight bytes at a time: in each test a byte's top bit ends up set when the
// byte matches, and a borrow can only add a false match above a true one.
bool needsCare(const char* from, const char* to) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  std::uint64_t care = 0;
  const char* p = from;
  for (; to - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t notBackslash = word ^ (kOnes * '\\');
    care |= word |                                     // 0x80 and above
            ((word - kOnes * 0x20) & ~word) |          // below 0x20
            ((notBackslash - kOnes) & ~notBackslash);  // a backslash
  }
  if ((care & kTops) != 0) return true;
  for (; p != to; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '\\' || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool CompactJson::literal(std::string_view text) {
  if (remaining() < text.size() || std::memcmp(at_, text.data(), text.size()) != 0) return false;
  at_ += text.size();
  return true;
}

bool CompactJson::string(std::string& out) {
  if (at_ == end_ || *at_ != '"') return false;
  const char* begin = at_ + 1;
  const auto* quote = static_cast<const char*>(std::memchr(begin, '"', end_ - begin));
  if (quote == nullptr) return false;
  if (needsCare(begin, quote)) return escapedString(begin, out);
  out.assign(begin, quote);
  at_ = quote + 1;
  return true;
}

bool CompactJson::escapedString(const char* from, std::string& out) {
  std::string value;
  const auto* p = reinterpret_cast<const unsigned char*>(from);
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  while (p != end) {
    const unsigned char c = *p;
    if (c == '"') {
      out = std::move(value);
      at_ = reinterpret_cast<const char*>(p + 1);
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const std::size_t length = utf8Sequence(p, end);
      if (length == 0) return false;
      value.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    if (c != '\\') {
      value += static_cast<char>(c);
      ++p;
      continue;
    }
    if (++p == end) return false;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
        value += static_cast<char>(*p);
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      default:
        return false;
    }
    ++p;
  }
  return false;
}

bool CompactJson::integer(std::int64_t& out) {
  const char* p = at_;
  const bool negative = p != end_ && *p == '-';
  if (negative) ++p;
  const char* digits = p;
  std::uint64_t value = 0;
  while (p != end_ && *p >= '0' && *p <= '9' && p - digits < 19) {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  const auto count = p - digits;
  if (count == 0 || (count > 1 && *digits == '0')) return false;
  // Nineteen digits at most, and no more than the largest 64-bit integer: larger numbers, a
  // fraction or an exponent are the general parser's to read.
  if (p != end_ && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E')) return false;
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  at_ = p;
  return true;
}

}  // namespace qor::patcher
