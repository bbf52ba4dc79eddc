#include "patcher/signature.h"

#include <algorithm>

#include "base/format.h"
#include "patcher/signature_verify.h"

namespace qor::patcher {

const Error ErrSignatureMismatch("signature does not match the release key");

namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// Far more than any key or signature: a text this long is refused before it is decoded.
constexpr std::size_t kBase64Limit = 1u << 20;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 character; -1 for anything else.
int sextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

Result<ReleasePublicKey> ReleasePublicKey::parse(std::string_view base64) {
  auto raw = decodeBase64(base64);
  if (!raw) return fail(errorf("release key: %v", raw.error()));
  if (raw->size() != kPublicKeyBytes) {
    return fail(format("release key: %d bytes, not %d", raw->size(), kPublicKeyBytes));
  }
  std::array<std::uint8_t, kPublicKeyBytes> bytes{};
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return ReleasePublicKey(bytes);
}

Status ReleasePublicKey::verify(std::string_view message, std::string_view signatureBase64) const {
  auto signature = decodeBase64(trimmed(signatureBase64));
  if (!signature || signature->size() != kSignatureBytes) {
    return fail(errorf("%w (not base64 of %d bytes)", ErrSignatureMismatch, kSignatureBytes));
  }
  if (!verifyEd25519(bytes_, *signature, message)) return fail(ErrSignatureMismatch);
  return {};
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > kBase64Limit) {
    return fail(std::string("not base64: its length is not a multiple of 4"));
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (sextetOf(text[i]) < 0) return fail(format("not base64: byte %d", i));
  }
  std::string bytes;
  bytes.reserve(3 * (text.size() / 4));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      group = (group << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : sextetOf(c));
    }
    bytes += static_cast<char>((group >> 16) & 0xff);
    bytes += static_cast<char>((group >> 8) & 0xff);
    bytes += static_cast<char>(group & 0xff);
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace qor::patcher
