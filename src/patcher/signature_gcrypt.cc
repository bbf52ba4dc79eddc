// Ed25519 verification through libgcrypt, for the Windows build: the system's cryptography (CNG)
// has no Ed25519. Only the check is here; the tools' signing is in signing_gcrypt.cc.
#include <climits>

#include "patcher/gcrypt_support.h"
#include "patcher/signature_verify.h"

namespace qor::patcher {

bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey, std::string_view signature,
                   std::string_view message) {
  if (!gcryptReady() || signature.size() != 64 || message.size() > INT_MAX) return false;
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0) {
    return false;
  }
  Sexp key(raw);
  raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  Sexp sig(raw);
  raw = nullptr;
  // Ed25519 hashes the message itself (SHA-512): it goes in whole.
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  Sexp data(raw);
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace qor::patcher
