// Streaming SHA-256: through OpenSSL on Linux (which uses the CPU's SHA instructions where
// present), through the system's CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qor {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  void update(const void* data, std::size_t size);

  // The digest of everything fed so far; the hasher must not be fed afterwards.
  std::array<std::uint8_t, 32> digest();
  // The digest as 64 lower-case hexadecimal digits.
  std::string hexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Bytes as lower-case hexadecimal digits.
std::string toHex(const std::uint8_t* data, std::size_t size);

}  // namespace qor
