#include "endpoint/base64url.h"

#include <cstddef>
#include <cstdint>

#include "base/format.h"

namespace qor::endpoint {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error illegalByte(std::size_t offset) {
  return Error(format("illegal base64 data at input byte %d", offset));
}

// The six bits a base64url character stands for; -1 for a character outside the alphabet.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64Url(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  // The last one or two bytes, without padding.
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    if (left == 2) text.push_back(kAlphabet[(group >> 6) & 63]);
  }
  return text;
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (valueOf(text[i]) < 0) return fail(illegalByte(i));
  }
  // A lone character in the last group carries fewer than 8 bits: no byte can come from it.
  if (text.size() % 4 == 1) return fail(illegalByte(text.size() - 1));

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    bits = bits << 6 | static_cast<std::uint32_t>(valueOf(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // The bits left over in a short last group are dropped, as a padded group's would be.
  return bytes;
}

}  // namespace qor::endpoint
