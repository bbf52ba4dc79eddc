// The relay preamble. checkKey accepts exactly the keys of at most 64 printable ASCII bytes; the
// preamble of an accepted key has the documented layout and reads back, field by field, as the
// servers read it. The input read as a preamble a server received, when its key is acceptable,
// is rebuilt byte for byte by Preamble.
//
// Input: the kind, the port (two bytes, little-endian), then the key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tunnel/preamble.h"

namespace {

using qor::fuzz::check;
using qor::tunnel::kMaxKeyLength;
using qor::tunnel::kPreambleHeaderLength;

std::uint16_t littleEndian16(std::string_view bytes) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                    static_cast<unsigned char>(bytes[1]) << 8);
}

bool printableAscii(std::string_view key) {
  for (const char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

struct Fields {
  std::uint8_t kind = 0;
  std::uint16_t port = 0;
  std::string_view key;
};

// The preamble at the start of `bytes` as a server reads it; nothing when it is incomplete or
// its magic, version or key length is wrong.
std::optional<Fields> readPreamble(std::string_view bytes) {
  if (bytes.size() < kPreambleHeaderLength || bytes.substr(0, 4) != "QORT" || bytes[4] != 1) {
    return std::nullopt;
  }
  const std::uint16_t length = littleEndian16(bytes.substr(8, 2));
  if (length > kMaxKeyLength || bytes.size() < kPreambleHeaderLength + length) return std::nullopt;
  return Fields{static_cast<std::uint8_t>(bytes[5]), littleEndian16(bytes.substr(6, 2)),
                bytes.substr(kPreambleHeaderLength, length)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qor::fuzz::Parts parts(data, size);
  const std::uint8_t kind = parts.byte();
  const auto port = static_cast<std::uint16_t>(parts.byte() | parts.byte() << 8);
  const std::string_view key = parts.rest();

  const bool acceptable = key.size() <= kMaxKeyLength && printableAscii(key);
  check(qor::tunnel::checkKey(key).has_value() == acceptable, "checkKey decides wrongly",
        std::string(key));
  if (acceptable) {
    const std::string preamble = qor::tunnel::Preamble(kind, port, key);
    check(preamble.size() == kPreambleHeaderLength + key.size(), "a preamble of the wrong length",
          preamble);
    const auto fields = readPreamble(preamble);
    check(fields && fields->kind == kind && fields->port == port && fields->key == key,
          "a preamble does not read back", preamble);
  }

  if (const auto received = readPreamble(input); received && qor::tunnel::checkKey(received->key)) {
    const std::string rebuilt =
        qor::tunnel::Preamble(received->kind, received->port, received->key);
    check(input.starts_with(rebuilt), "a received preamble is not rebuilt byte for byte", rebuilt);
  }
  return 0;
}
