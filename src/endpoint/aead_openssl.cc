/*
 * Implements the Aead cipher on OpenSSL's EVP interface. aead() keys one cipher context with the
 * label's digest, and each later call starts that context again with a new nonce while the key
 * stays in place. The context also holds the progress of the running operation, so calls on one
 * Aead must not overlap. Sizes are narrowed to int without a test here, because seal and open have
 * already bounded them.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "base/format.h"
#include "endpoint/aead.h"

namespace qor::endpoint {

namespace {

// Both the size of a SHA-256 digest and that of an AES-256 key, which is why the digest serves as
// the key unchanged.
constexpr std::size_t kKeySize = 32;

// The reason OpenSSL gave for the last failure on this thread; clears its error queue.
Error openSslError(std::string_view step) {
  // Takes the earliest queued entry; clearing the rest keeps them from being reported for a later,
  // unrelated failure. Zero means OpenSSL queued nothing, and the message then names only the
  // step.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(format("endpoint: %s failed", step));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(format("endpoint: %s: %s", step, reason));
}

// The overload for output: a mutable string gives writable bytes, while views, such as the nonce
// and the input texts, take the const one below.
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

struct Aead::State {
  EVP_CIPHER_CTX* context = nullptr;
};

void Aead::StateFree::operator()(State* state) const {
  // Accepts null, as when the context could not be allocated, and clears the key material held in
  // the context.
  EVP_CIPHER_CTX_free(state->context);
  delete state;
}

Result<Aead> aead(std::string_view label) {
  if (auto checked = checkLabel(label); !checked) return fail(checked.error());
  std::array<unsigned char, kKeySize> key{};
  unsigned int keySize = 0;
  if (EVP_Digest(label.data(), label.size(), key.data(), &keySize, EVP_sha256(), nullptr) != 1 ||
      keySize != kKeySize) {
    return fail(openSslError("sha256"));
  }

  Aead::StatePtr state(new Aead::State{EVP_CIPHER_CTX_new()});
  EVP_CIPHER_CTX* context = state->context;
  // The order matters: the cipher must be chosen before its nonce length can be set, and the key
  // goes in last. No nonce is given yet. The chain stops at the first failure, so a null context
  // is not used.
  const bool keyed =
      context != nullptr &&
      EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, Aead::kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nullptr) == 1;
  // Runs before `keyed` is tested, so the key bytes are wiped from the stack on failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!keyed) return fail(openSslError("aes-256-gcm"));
  return Aead(std::move(state));
}

Result<std::string> Aead::sealChecked(std::string_view nonce, std::string_view plaintext) {
  std::string sealed(plaintext.size() + kTagSize, '\0');
  int written = 0;
  int finalWritten = 0;
  // Null cipher and key keep those set by aead(); the call supplies the nonce and turns the
  // context to enciphering, even after an open. The tag exists only once the final step is done.
  // That step adds no bytes in GCM, so for 5 bytes of plaintext the tag fills offsets 5 to 20.
  if (EVP_EncryptInit_ex(state_->context, nullptr, nullptr, nullptr, bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(state_->context, bytesOf(sealed), &written, bytesOf(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(state_->context, bytesOf(sealed) + written, &finalWritten) != 1 ||
      EVP_CIPHER_CTX_ctrl(state_->context, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytesOf(sealed) + written + finalWritten) != 1) {
    return fail(openSslError("seal"));
  }
  return sealed;
}

Result<std::string> Aead::openChecked(std::string_view nonce, std::string_view sealed) {
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  // Copies the last 16 bytes: of a 21-byte sealed text, those from offset 5 on.
  sealed.copy(reinterpret_cast<char*>(tag.data()), kTagSize, ciphertext.size());

  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_DecryptInit_ex(state_->context, nullptr, nullptr, nullptr, bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(state_->context, bytesOf(plaintext), &written, bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(state_->context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(openSslError("open"));
  }
  int finalWritten = 0;
  // The update has already written deciphered bytes that are not yet authenticated. Only success
  // here lets them be returned; otherwise the local string is dropped.
  if (EVP_DecryptFinal_ex(state_->context, bytesOf(plaintext) + written, &finalWritten) != 1) {
    // A mismatch is reported as kAuthFailed without OpenSSL's reason, so anything it queued is
    // cleared for the next caller on this thread.
    ERR_clear_error();
    return fail(kAuthFailed);
  }
  plaintext.resize(static_cast<std::size_t>(written + finalWritten));
  return plaintext;
}

}  // namespace qor::endpoint
