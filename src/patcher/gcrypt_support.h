// What the Windows build's two uses of libgcrypt share (signature_gcrypt.cc checks,
// signing_gcrypt.cc signs for the tools): an owner for its S-expressions and its one-time set-up.
#pragma once

#include <gcrypt.h>

#include <memory>
#include <type_traits>

namespace qor::patcher {

struct SexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// The library wants its version checked, which initialises it, before any other call. It runs
// without its secure memory: a public key needs none, and the tools hold a private key in
// ordinary memory for the moment they sign, as the OpenSSL build does. False when the DLL is older
// than the headers built against.
inline bool gcryptReady() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

}  // namespace qor::patcher
