// Ed25519 through OpenSSL: the launcher's check, and the signing the tools do.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "patcher/signature.h"
#include "patcher/signature_verify.h"

namespace qor::patcher {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// A PEM Ed25519 key is about 120 bytes; anything far larger is not one.
constexpr std::size_t kKeyFileLimit = 16u << 10;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Result<std::string> publicKeyOf(EVP_PKEY* key) {
  std::string raw(kPublicKeyBytes, '\0');
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
          1 ||
      length != kPublicKeyBytes) {
    return fail(std::string("signing key: cannot read its public key"));
  }
  return encodeBase64(raw);
}

// The PEM text of `key`'s private half.
Result<std::string> privatePem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(std::string("signing key: cannot encode the key"));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Writes `text` to a file that must not exist yet, mode 0600 whatever the umask leaves.
Status writeNewPrivateFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(Error::fromErrno(path, errno));
  const int written = writeAll(fd.get(), text);
  const int synced = written == 0 && ::fsync(fd.get()) != 0 ? errno : 0;
  if (written != 0 || synced != 0) {
    ::unlink(
        path.c_str());  // a cut key is worse than none: the next try would refuse to replace it
    return fail(Error::fromErrno(path, written != 0 ? written : synced));
  }
  return {};
}

Result<Pkey> readPrivateKey(const std::string& path) {
  auto text = readFile(path, kKeyFileLimit);
  if (!text) return fail(errorf("signing key: %w", text.error()));
  Bio in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(format("signing key: %s holds no Ed25519 private key in PEM", path));
  }
  return key;
}

}  // namespace

bool verifyEd25519(const std::array<std::uint8_t, 32>& publicKey, std::string_view signature,
                   std::string_view message) {
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> createSigningKey(const std::string& path) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(std::string("signing key: cannot generate an Ed25519 key"));
  auto pem = privatePem(key.get());
  if (!pem) return fail(pem.error());
  auto publicKey = publicKeyOf(key.get());
  if (!publicKey) return fail(publicKey.error());
  if (auto written = writeNewPrivateFile(path, *pem); !written) {
    return fail(errorf("signing key: %w", written.error()));
  }
  return publicKey;
}

Result<std::string> signWithKeyFile(const std::string& path, std::string_view message) {
  auto key = readPrivateKey(path);
  if (!key) return fail(key.error());
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != kSignatureBytes) {
    return fail(std::string("signing key: signing failed"));
  }
  return encodeBase64(signature);
}

}  // namespace qor::patcher
