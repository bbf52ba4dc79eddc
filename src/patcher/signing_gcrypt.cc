// Release signing through libgcrypt, for the Windows build of qor-publish: the same PEM key files
// (PKCS #8, as OpenSSL writes an Ed25519 key) and the same signatures as the Linux build's.
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "patcher/gcrypt_support.h"
#include "patcher/signature.h"

namespace qor::patcher {
namespace {

constexpr std::size_t kKeyFileLimit = 64 * 1024;
constexpr std::size_t kSeedBytes = 32;

// An Ed25519 private key in PKCS #8 is this fixed DER prefix and the key's 32-byte seed.
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

// The bytes of the value of `name` in `sexp` (the "d" or "q" of a key, the "r" or "s" of a
// signature), or "" when it has none.
std::string valueOf(gcry_sexp_t sexp, const char* name) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token) return {};
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
  return data ? std::string(data, length) : std::string();
}

std::string pemOf(std::string_view seed) {
  std::string der(reinterpret_cast<const char*>(kPkcs8Prefix.data()), kPkcs8Prefix.size());
  der.append(seed);
  return std::string(kPemBegin) + "\n" + encodeBase64(der) + "\n" + std::string(kPemEnd) + "\n";
}

// The seed of the Ed25519 key in the PEM text `text`; "" when it holds none.
std::string seedOf(std::string_view text) {
  const std::size_t begin = text.find(kPemBegin);
  const std::size_t end = text.find(kPemEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  std::string body;
  for (const char c : text.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto der = decodeBase64(body);
  if (!der || der->size() != kPkcs8Prefix.size() + kSeedBytes ||
      std::string_view(*der).substr(0, kPkcs8Prefix.size()) !=
          std::string_view(reinterpret_cast<const char*>(kPkcs8Prefix.data()),
                           kPkcs8Prefix.size())) {
    return {};
  }
  return der->substr(kPkcs8Prefix.size());
}

// Writes `text` to a file that must not exist yet; one cut short is removed, since the next try
// would refuse to replace it.
Status writeNewPrivateFile(const std::string& path, const std::string& text) {
  auto file = File::open(path, OpenMode::kCreateNew, 0600);
  if (!file) return fail(file.error());
  Status done = file->write(text);
  if (done) done = file->flush();
  if (done) done = file->close();
  if (!done) {
    (void)file->close();
    (void)removeFile(path);
  }
  return done;
}

}  // namespace

Result<std::string> createSigningKey(const std::string& path) {
  if (!gcryptReady()) return fail(std::string("signing key: libgcrypt cannot be used"));
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") != 0) {
    return fail(std::string("signing key: cannot generate an Ed25519 key"));
  }
  Sexp request(raw);
  raw = nullptr;
  if (gcry_pk_genkey(&raw, request.get()) != 0) {
    return fail(std::string("signing key: cannot generate an Ed25519 key"));
  }
  Sexp pair(raw);
  const std::string seed = valueOf(pair.get(), "d");
  std::string publicKey = valueOf(pair.get(), "q");
  // EdDSA keys carry the public point in its 32-byte compressed form, sometimes behind a 0x40.
  if (publicKey.size() == 33 && publicKey.front() == 0x40) publicKey.erase(0, 1);
  if (seed.size() != kSeedBytes || publicKey.size() != 32) {
    return fail(std::string("signing key: cannot generate an Ed25519 key"));
  }
  if (auto written = writeNewPrivateFile(path, pemOf(seed)); !written) {
    return fail(errorf("signing key: %w", written.error()));
  }
  return encodeBase64(publicKey);
}

Result<std::string> signWithKeyFile(const std::string& path, std::string_view message) {
  auto text = readFile(path, kKeyFileLimit);
  if (!text) return fail(errorf("signing key: %w", text.error()));
  const std::string seed = seedOf(*text);
  if (seed.empty())
    return fail(format("signing key: %s holds no Ed25519 private key in PEM", path));
  if (!gcryptReady() || message.size() > INT_MAX) {
    return fail(std::string("signing key: signing failed"));
  }
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0) {
    return fail(std::string("signing key: signing failed"));
  }
  Sexp key(raw);
  raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return fail(std::string("signing key: signing failed"));
  }
  Sexp data(raw);
  raw = nullptr;
  if (gcry_pk_sign(&raw, data.get(), key.get()) != 0) {
    return fail(std::string("signing key: signing failed"));
  }
  Sexp signature(raw);
  const std::string r = valueOf(signature.get(), "r");
  const std::string s = valueOf(signature.get(), "s");
  if (r.size() != 32 || s.size() != 32) return fail(std::string("signing key: signing failed"));
  return encodeBase64(r + s);
}

}  // namespace qor::patcher
