// The endpoint record, from the sealed text and from the development file. Whatever opens or
// loads is a normalised record (a host, both ports in 1..65535, no "/" ending the API base) that
// seals and opens back unchanged; a sealed text with any byte of its blob altered never opens;
// a decoded record survives its JSON form unchanged.
//
// Input: a first byte choosing what the rest is (its value modulo 3): 0 a sealed text as the
// launcher would find it, 1 the plaintext inside a sealed text (sealed here, so that the fuzzer
// reaches the record reader behind the cipher), 2 a development file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/aead.h"
#include "endpoint/base64url.h"
#include "endpoint/json.h"
#include "endpoint/load.h"
#include "endpoint/sealed.h"
#include "fuzz_support.h"
#include "qor/build_settings.h"

namespace {

using qor::endpoint::Endpoint;
using qor::fuzz::check;

constexpr std::string_view kLabel = qor::build::kEndpointLabel;

std::string describe(const Endpoint& record) { return qor::endpoint::EncodeJson(record); }

// What every record handed out must hold, and that sealing it again gives it back.
void checkHandedOut(const Endpoint& record) {
  check(!record.Host.empty(), "a record without a host", describe(record));
  check(record.LoginPort >= 1 && record.LoginPort <= 65535, "a login port out of range",
        describe(record));
  check(record.GamePort >= 1 && record.GamePort <= 65535, "a game port out of range",
        describe(record));
  check(!record.APIBase.ends_with('/'), "an API base ending in \"/\"", describe(record));
  for (const auto& mirror : record.Mirrors) {
    check(qor::endpoint::isMirrorURL(mirror), "a record with a bad mirror", describe(record));
  }
  auto sealed = qor::endpoint::Seal(record, kLabel);
  check(sealed.has_value(), "a record handed out does not seal", describe(record));
  auto opened = qor::endpoint::Open(*sealed, kLabel);
  check(opened.has_value() && *opened == record, "a record does not seal and open back",
        describe(record));
}

void sealedText(std::string_view text) {
  auto record = qor::endpoint::Open(text, kLabel);
  if (record) checkHandedOut(*record);
}

void sealedPlaintext(std::string_view plaintext) {
  auto cipher = qor::endpoint::aead(kLabel);
  check(cipher.has_value(), "no cipher for the build's label");
  const std::string nonce(qor::endpoint::Aead::kNonceSize, '\x5A');
  auto ciphertext = cipher->seal(nonce, plaintext);
  check(ciphertext.has_value(), "the plaintext does not seal");
  const std::string blob = nonce + *ciphertext;

  auto record = qor::endpoint::Open(qor::endpoint::EncodeBase64Url(blob), kLabel);
  auto decoded = qor::endpoint::DecodeJson(plaintext);
  check(record.has_value() <= decoded.has_value(), "a record opened that does not decode");
  if (record) checkHandedOut(*record);

  // One altered byte anywhere in the blob, at a place the input chooses.
  std::string altered = blob;
  const std::size_t at = plaintext.empty() ? 0 : static_cast<unsigned char>(plaintext[0]);
  altered[at % altered.size()] ^= 0x01;
  check(!qor::endpoint::Open(qor::endpoint::EncodeBase64Url(altered), kLabel),
        "an altered sealed text opened");
}

void developmentFile(std::string_view content) {
  auto& scratch = qor::fuzz::Scratch::instance();
  auto record = qor::endpoint::Load("", scratch.write("QorLauncher.dev.json", content));
  if (record) checkHandedOut(*record);

  auto decoded = qor::endpoint::DecodeJson(content);
  check(record.has_value() <= decoded.has_value(), "a file loaded that does not decode");
  if (!decoded) return;
  const std::string encoded = qor::endpoint::EncodeJson(*decoded);
  auto again = qor::endpoint::DecodeJson(encoded);
  check(again.has_value() && *again == *decoded, "a record changed through its JSON form", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Parts parts(data, size);
  const std::uint8_t choice = parts.byte() % 3;
  const std::string_view rest = parts.rest();
  if (choice == 0) sealedText(rest);
  if (choice == 1) sealedPlaintext(rest);
  if (choice == 2) developmentFile(rest);
  return 0;
}
