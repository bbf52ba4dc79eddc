#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "base/sha256.h"

namespace qor {
namespace {

// The algorithm provider, opened once for the process and shared by every hasher (CNG allows
// hashes of one provider on many threads at once).
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    // A system without SHA-256 cannot verify a single file: nothing sensible goes on.
    if (::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      std::abort();
    }
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Context() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // CNG keeps the hash object itself when given no buffer for it.
  if (::BCryptCreateHash(sha256Provider(), &context_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    ::BCryptHashData(context_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  ::BCryptFinishHash(context_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

}  // namespace qor
