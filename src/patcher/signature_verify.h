// The one step of checking a release signature that each system's cryptography library does:
// signature_openssl.cc on Linux, signature_gcrypt.cc on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qor::patcher {

// Whether `signature` (64 bytes) is the Ed25519 signature of exactly `message` by `publicKey`.
bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey, std::string_view signature,
                   std::string_view message);

}  // namespace qor::patcher
