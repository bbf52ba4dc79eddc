#include "patcher/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace qor::patcher {

const Error ErrSignatureMismatch("signature does not match the release key");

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

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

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

Result<ReleasePublicKey> ReleasePublicKey::parse(std::string_view base64) {
  auto raw = decodeBase64(base64);
  if (!raw) return fail(errorf("release key: %v", raw.error()));
  if (raw->size() != kPublicKeyBytes) {
    return fail(format("release key: %d bytes, not %d", raw->size(), kPublicKeyBytes));
  }
  std::array<std::uint8_t, kPublicKeyBytes> bytes{};
  std::copy(raw->begin(), raw->end(), bytes.begin());
  return ReleasePublicKey(bytes);
}

Status ReleasePublicKey::verify(std::string_view message, std::string_view signatureBase64) const {
  auto signature = decodeBase64(trimmed(signatureBase64));
  if (!signature || signature->size() != kSignatureBytes) {
    return fail(errorf("%w (not base64 of %d bytes)", ErrSignatureMismatch, kSignatureBytes));
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
  const bool good =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  if (!good) return fail(ErrSignatureMismatch);
  return {};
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

std::string encodeBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

Result<std::string> decodeBase64(std::string_view text) {
  // EVP_DecodeBlock skips blanks and reads "=" as zero bits: the form is checked here first.
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) {
    return fail(std::string("not base64: its length is not a multiple of 4"));
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!isBase64Character(text[i])) {
      return fail(format("not base64: byte %d", i));
    }
  }
  std::string bytes(3 * (text.size() / 4), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return fail(std::string("not base64"));
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace qor::patcher
