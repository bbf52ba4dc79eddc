#include "endpoint/base64url.h"

#include <openssl/evp.h>

#include <climits>
#include <cstddef>

#include "base/format.h"

namespace qor::endpoint {
namespace {

Error illegalByte(std::size_t offset) {
  return Error(format("illegal base64 data at input byte %d", offset));
}

// The standard-alphabet character for a base64url one; 0 for a character outside it.
char toStandardAlphabet(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
  if (c == '-') return '+';
  if (c == '_') return '/';
  return 0;
}

}  // namespace

std::string EncodeBase64Url(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> DecodeBase64Url(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char mapped = toStandardAlphabet(text[i]);
    if (mapped == 0) return fail(illegalByte(i));
    standard.push_back(mapped);
  }
  // A lone character in the last group carries fewer than 8 bits: no byte can come from it.
  if (standard.size() % 4 == 1) return fail(illegalByte(standard.size() - 1));
  if (standard.size() > INT_MAX - 3) return fail("base64: input too long");

  // OpenSSL decodes whole groups only, padding included, and counts the padding as zero bytes.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string bytes(standard.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  if (length < 0) return fail("base64: decoding failed");
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace qor::endpoint
