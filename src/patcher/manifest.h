// The published file list, its request to the patch service, and the cached copy of the
// last full answer with its entity tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor {
class HttpClient;
}

namespace qor::patcher {

// One file the client folder must hold.
struct File {
  std::string Path;  // relative to the client folder, "/"-separated
  std::int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits; compared as text
  bool Keep = false;   // an existing copy is never checked or replaced
};

struct Manifest {
  std::string Version;
  std::vector<File> Files;  // planned and downloaded in this order
  // A number that only grows from one release to the next (0: the manifest carries none), and
  // the RFC 3339 time after which the manifest is no longer to be used (empty: never). Both are
  // inside the signed bytes, so a replayed older release or a frozen one can be told apart.
  std::int64_t Release = 0;
  std::string Expires;
};

// The last manifest received in full, with the entity tag that came with it. A manifest that
// came with a signature keeps the exact bytes it was signed as, so that the signature can be
// checked again whenever the record is reused.
struct Cached {
  std::string ETag;  // exactly as sent, quotes included; empty when there was none
  Manifest manifest;
  std::string Signature;  // base64, as served; empty for a manifest taken without one
  std::string Signed;     // the manifest's bytes as served; set exactly when Signature is
};

struct FetchedManifest {
  Manifest manifest;  // empty when notModified
  std::string etag;   // the answer's tag; the tag that was sent when notModified
  bool notModified = false;
  // With a release key: the signature and the exact bytes it was checked against.
  std::string signature;
  std::string text;
};

class ReleasePublicKey;

// The largest manifest answer held in memory; a larger one is refused.
inline constexpr std::size_t kManifestAnswerLimit = 256u << 20;

// Asks for API base + "/api/patch/manifest", with "If-None-Match" when `etag` is not empty.
// 200: the manifest and the answer's "ETag". 304: notModified. Any other status fails with
// "manifest: <status line>"; an undecodable body with "manifest: <decoder error>"; transport
// failures unchanged (cancellation through `stop` included, and a body silent for `stall`,
// zero meaning the client's own limit).
// With `key`, a 200 is followed by API base + "/api/patch/manifest.sig" (same limits), and the
// body is decoded only once the key confirms the signature over its exact bytes. A signature
// answered with a status other than 200 (5xx excepted, which fails as the manifest's would)
// fails as ErrUntrusted; one that does not match as ErrUntrusted wrapping ErrSignatureMismatch.
[[nodiscard]] Result<FetchedManifest> FetchManifest(
    std::stop_token stop, HttpClient& http, std::string_view apiBase, std::string_view etag,
    std::chrono::milliseconds stall = std::chrono::milliseconds(0),
    const ReleasePublicKey* key = nullptr);

// Decodes the first JSON value of `text` as a manifest. Member names match without regard to
// letter case; unknown members are ignored. A "release" that is not a positive integer, or an
// "expires" that is not a string, fails the decoding.
[[nodiscard]] Result<Manifest> decodeManifest(std::string_view text);

// Compact JSON: {"version":…,"files":[{"path":…,"size":…,"sha256":…[,"keep":true]},…]
// [,"release":N][,"expires":…]}, the last two only when set.
std::string encodeManifest(const Manifest& manifest);

// The cached record in `path`; an empty record when it is missing or unusable. A record with
// a signature holds the signed bytes, decoded here into its manifest (not checked: the caller
// holds the key).
Cached loadCached(const std::string& path);

// Writes the cached record, creating its folder. Crash-safe: a reader sees the old or the new.
// A record with a signature is stored as {"etag":…,"signature":…,"signed":"<bytes>"}, its
// manifest left to be decoded from the bytes; one without as {"etag":…,"manifest":…}.
[[nodiscard]] Status storeCached(const std::string& path, const Cached& cached);

}  // namespace qor::patcher
