/*
 * Runs the hasher on an OpenSSL digest context: the constructor starts it, update feeds it and
 * digest finishes it.
 */
#include <openssl/evp.h>

#include "base/sha256.h"

namespace qor {

// Frees the context with its owner, which lets the Sha256 destructor stay defaulted.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(context_->md, data, size);
}

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, out.data(), &length);
  return out;
}

}  // namespace qor
