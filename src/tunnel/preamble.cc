/*
 * Builds the bytes sent ahead of a connection's own data and checks the keys put into them.
 */
#include "tunnel/preamble.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace qor::tunnel {
namespace {

constexpr std::string_view kMagic = "QORT";
constexpr char kVersion = 1;

// Shifts rather than copying memory, so the order holds on any host: 8080 (0x1F90) becomes 0x90,
// 0x1F.
void appendUint16LittleEndian(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

}  // namespace

std::string Preamble(std::uint8_t kind, std::uint16_t port, std::string_view key) {
  if (key.size() > kMaxKeyLength) {
    // Every key reaching here has passed checkKey, so this is a bug in the caller.
    std::fprintf(stderr, "tunnel: preamble key is %d bytes, max %d\n", static_cast<int>(key.size()),
                 static_cast<int>(kMaxKeyLength));
    std::abort();
  }
  std::string out;
  out.reserve(kPreambleHeaderLength + key.size());
  out += kMagic;
  out += kVersion;
  out += static_cast<char>(kind);
  appendUint16LittleEndian(out, port);
  // The length check above keeps the size within 16 bits; a 3-byte key gives 13 bytes in all.
  appendUint16LittleEndian(out, static_cast<std::uint16_t>(key.size()));
  out += key;
  return out;
}

Status checkKey(std::string_view key) {
  if (key.size() > kMaxKeyLength) {
    return fail(format("tunnel: key is %d bytes, max %d", key.size(), kMaxKeyLength));
  }
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    // Space and tilde are the ends of the range, so tab, DEL (0x7F) and each byte of a non-ASCII
    // UTF-8 character fail.
    if (byte < 0x20 || byte > 0x7E) return fail("tunnel: key is not printable ASCII");
  }
  return {};
}

}  // namespace qor::tunnel
