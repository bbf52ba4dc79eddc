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
};

// The last manifest received in full, with the entity tag that came with it.
struct Cached {
  std::string ETag;  // exactly as sent, quotes included; empty when there was none
  Manifest manifest;
};

struct FetchedManifest {
  Manifest manifest;  // empty when notModified
  std::string etag;   // the answer's tag; the tag that was sent when notModified
  bool notModified = false;
};

// Asks for API base + "/api/patch/manifest", with "If-None-Match" when `etag` is not empty.
// 200: the manifest and the answer's "ETag". 304: notModified. Any other status fails with
// "manifest: <status line>"; an undecodable body with "manifest: <decoder error>"; transport
// failures unchanged (cancellation through `stop` included, and a body silent for `stall`,
// zero meaning the client's own limit).
[[nodiscard]] Result<FetchedManifest> FetchManifest(
    std::stop_token stop, HttpClient& http, std::string_view apiBase, std::string_view etag,
    std::chrono::milliseconds stall = std::chrono::milliseconds(0));

// Decodes the first JSON value of `text` as a manifest. Member names match without regard to
// letter case; unknown members are ignored.
[[nodiscard]] Result<Manifest> decodeManifest(std::string_view text);

// Compact JSON: {"version":…,"files":[{"path":…,"size":…,"sha256":…[,"keep":true]},…]}.
std::string encodeManifest(const Manifest& manifest);

// The cached record in `path`; an empty record when it is missing or unusable.
Cached loadCached(const std::string& path);

// Writes the cached record, creating its folder. Crash-safe: a reader sees the old or the new.
[[nodiscard]] Status storeCached(const std::string& path, const Cached& cached);

}  // namespace qor::patcher
