/*
 * Implements the Aead cipher on Windows CNG. aead() hashes the label into a key object held by
 * State, and sealChecked and openChecked use that key with a mode structure built for each call,
 * which carries the nonce and the tag. The algorithm provider is shared by the whole process and
 * opened on first use. Both operations count on seal and open having checked the sizes, since they
 * narrow lengths and subtract the tag size without testing again.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/format.h"
#include "base/sha256.h"
#include "endpoint/aead.h"

namespace qor::endpoint {
namespace {

// What BCryptDecrypt answers for a tag that does not match (STATUS_AUTH_TAG_MISMATCH).
constexpr NTSTATUS kTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS is signed and its error values are negative; the unsigned cast prints the usual eight
// hex digits, such as 0xc000a002.
Error cngError(std::string_view step, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error(format("endpoint: %s: CNG status %s", step, code));
}

// AES in GCM mode, opened once for the process; keys made from it are independent objects.
Result<BCRYPT_ALG_HANDLE> gcmProvider() {
  // A static local is initialised once even when threads arrive together. A failure is kept as
  // well: later calls return the same error without trying again.
  static const auto opened = []() -> std::pair<BCRYPT_ALG_HANDLE, NTSTATUS> {
    BCRYPT_ALG_HANDLE handle = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (status == 0) {
      // The mode is set before any key is made, because a key takes its chaining mode from the
      // provider. The size is in bytes and includes the terminating null.
      status =
          ::BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              static_cast<ULONG>(sizeof BCRYPT_CHAIN_MODE_GCM), 0);
    }
    return {handle, status};
  }();
  if (opened.second != 0) return fail(cngError("aes-256-gcm", opened.second));
  return opened.first;
}

// CNG declares its input buffers without const, hence the cast. Writing through the result is
// valid only where the underlying storage is mutable, as with the output strings below.
UCHAR* bytesOf(std::string_view text) {
  return reinterpret_cast<UCHAR*>(const_cast<char*>(text.data()));
}

// The structure holds pointers, not copies, so the nonce and tag buffers must outlive the CNG
// call. `tag` is written when sealing and read when opening.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::string_view nonce, UCHAR* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = bytesOf(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(Aead::kTagSize);
  return info;
}

}  // namespace

struct Aead::State {
  BCRYPT_KEY_HANDLE key = nullptr;
};

void Aead::StateFree::operator()(State* state) const {
  // The key is still null when generating it failed, and aead() then releases the State through
  // here.
  if (state->key != nullptr) ::BCryptDestroyKey(state->key);
  delete state;
}

Result<Aead> aead(std::string_view label) {
  if (auto checked = checkLabel(label); !checked) return fail(checked.error());
  auto provider = gcmProvider();
  if (!provider) return fail(provider.error());
  // The digest's 32 bytes are the whole key, and that length is what selects AES-256.
  std::array<std::uint8_t, 32> key = sha256(label);
  Aead::StatePtr state(new Aead::State);
  // CNG keeps the key object itself when given no buffer for it, and wipes it when destroyed.
  const NTSTATUS status = ::BCryptGenerateSymmetricKey(
      *provider, &state->key, nullptr, 0, key.data(), static_cast<ULONG>(key.size()), 0);
  ::SecureZeroMemory(key.data(), key.size());
  if (status != 0) return fail(cngError("aes-256-gcm", status));
  return Aead(std::move(state));
}

Result<std::string> Aead::sealChecked(std::string_view nonce, std::string_view plaintext) {
  std::string sealed(plaintext.size() + kTagSize, '\0');
  // GCM keeps the length, so the tag starts right after the ciphertext: 5 bytes of plaintext give
  // 21 bytes, with the tag from offset 5.
  auto info = modeInfo(nonce, bytesOf(sealed) + plaintext.size());
  ULONG written = 0;
  const NTSTATUS status = ::BCryptEncrypt(
      state_->key, bytesOf(plaintext), static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
      bytesOf(sealed), static_cast<ULONG>(plaintext.size()), &written, 0);
  if (status != 0 || written != plaintext.size()) return fail(cngError("seal", status));
  return sealed;
}

Result<std::string> Aead::openChecked(std::string_view nonce, std::string_view sealed) {
  // open has refused anything shorter than a tag, so the subtraction cannot wrap. A text of
  // exactly 16 bytes has an empty ciphertext.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::array<UCHAR, kTagSize> tag{};
  sealed.copy(reinterpret_cast<char*>(tag.data()), kTagSize, ciphertext.size());

  std::string plaintext(ciphertext.size(), '\0');
  auto info = modeInfo(nonce, tag.data());
  ULONG written = 0;
  const NTSTATUS status = ::BCryptDecrypt(
      state_->key, bytesOf(ciphertext), static_cast<ULONG>(ciphertext.size()), &info, nullptr, 0,
      bytesOf(plaintext), static_cast<ULONG>(plaintext.size()), &written, 0);
  // A mismatch becomes the shared kAuthFailed, which callers can tell from a failure of CNG
  // itself. On either path the local plaintext is dropped.
  if (status == kTagMismatch) return fail(kAuthFailed);
  if (status != 0) return fail(cngError("open", status));
  plaintext.resize(written);
  return plaintext;
}

}  // namespace qor::endpoint
