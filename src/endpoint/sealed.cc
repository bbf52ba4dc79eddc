/*
 * Turns an endpoint record into sealed text and back. Seal normalizes, encodes to JSON, encrypts
 * and puts the nonce in front before the base64url step; Open undoes this in reverse and parses
 * the JSON only once decryption has succeeded. Both build their cipher from the label, so the two
 * labels must match.
 */
#include "endpoint/sealed.h"

#include "base/format.h"
#include "base/random.h"
#include "endpoint/aead.h"
#include "endpoint/base64url.h"
#include "endpoint/json.h"
#include "qor/build_settings.h"

namespace qor::endpoint {
namespace {

const Error kBlobTooShort("endpoint: blob too short");
const Error kInvalidBlob("endpoint: invalid blob");

Result<std::string> randomNonce() {
  auto nonce = randomBytes(Aead::kNonceSize);
  if (!nonce) return fail("endpoint: no random nonce available");
  return nonce;
}

}  // namespace

Result<Endpoint> Open(std::string_view sealed, std::string_view label,
                      std::vector<Error>* leftOut) {
  auto bytes = DecodeBase64Url(sealed);
  if (!bytes) return fail(errorf("endpoint: %w", bytes.error()));
  auto cipher = aead(label);
  if (!cipher) return fail(cipher.error());
  // substr throws when its start lies past the end; exactly 12 bytes pass and leave the cipher an
  // empty input.
  if (bytes->size() < Aead::kNonceSize) return fail(kBlobTooShort);

  const std::string_view blob(*bytes);
  auto plaintext = cipher->open(blob.substr(0, Aead::kNonceSize), blob.substr(Aead::kNonceSize));
  if (!plaintext) {
    if (is(plaintext.error(), kAuthFailed)) return fail(kInvalidBlob);
    return fail(plaintext.error());
  }
  auto record = DecodeJson(*plaintext);
  if (!record) return fail(errorf("endpoint: %w", record.error()));
  std::vector<Error> ignored;
  return record->normalizeLeavingOutBadMirrors(leftOut ? *leftOut : ignored);
}

Result<Endpoint> Open(std::string_view sealed, std::vector<Error>* leftOut) {
  return Open(sealed, build::kEndpointLabel, leftOut);
}

Result<std::string> Seal(const Endpoint& record, std::string_view label) {
  // Strict on purpose of the format: one refused mirror fails the seal, whereas Open would drop
  // it.
  auto normalized = record.normalize();
  if (!normalized) return fail(normalized.error());
  auto cipher = aead(label);
  if (!cipher) return fail(cipher.error());
  // GCM must not reuse a nonce under one key, so each call draws its own.
  auto nonce = randomNonce();
  if (!nonce) return fail(nonce.error());
  auto ciphertext = cipher->seal(*nonce, EncodeJson(*normalized));
  if (!ciphertext) return fail(ciphertext.error());
  return EncodeBase64Url(*nonce + *ciphertext);
}

}  // namespace qor::endpoint
