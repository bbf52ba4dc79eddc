// The preamble the relay sends first on every upstream connection, and the rules a session key
// must meet before the relay carries it.
//
// Layout (10 + key length bytes): "QORT", version 1, kind, port (u16 little-endian), key length
// (u16 little-endian), key bytes. The servers read it before the client's own bytes and never
// answer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::tunnel {

// Connection kinds, chosen by the listener that accepted the client.
inline constexpr std::uint8_t kLogin = 1;
inline constexpr std::uint8_t kGame = 2;

// Longest key a preamble can carry.
inline constexpr std::size_t kMaxKeyLength = 64;

// Fixed part of every preamble: magic, version, kind, port and key length.
inline constexpr std::size_t kPreambleHeaderLength = 10;

// The preamble for one upstream connection. `port` is the relay's game listener port on a login
// connection and 0 on a game connection. The key's characters are not checked here (checkKey
// does that); a key longer than kMaxKeyLength is a programming error and aborts the process.
// Pure; any thread.
[[nodiscard]] std::string Preamble(std::uint8_t kind, std::uint16_t port, std::string_view key);

// Accepts keys of at most kMaxKeyLength bytes, each byte in 0x20..0x7E (the empty key too).
// Fails with "tunnel: key is N bytes, max 64" for a long key (tested first) and with
// "tunnel: key is not printable ASCII" otherwise. Pure; any thread.
[[nodiscard]] Status checkKey(std::string_view key);

}  // namespace qor::tunnel
