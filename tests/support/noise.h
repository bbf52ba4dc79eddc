// Test bytes that do not repeat, made the same from the same seed, so that the content-defined
// chunker cuts them by their content (and not at its maximum length, as it does long runs of
// one byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::testing {

inline std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;  // a linear congruential generator
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace qor::testing
