// The highest release a client folder has accepted. A signed manifest stays valid for ever, so
// without this record a server (or anyone between it and the player) could serve an older
// release's manifest and signature again and take every file, the launcher included, back to it,
// or answer 304 for ever and keep the player on a release that is no longer current.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "patcher/manifest.h"

namespace qor::patcher {

// {"release":N,"sha256":"…"}: the number, and the digest of the signed bytes of the manifest
// that carried it (empty when it came without a signature).
struct ReleaseRecord {
  std::int64_t Release = 0;  // 0: none accepted yet, or only manifests without a number
  std::string SHA256;

  bool operator==(const ReleaseRecord&) const = default;
};

inline constexpr std::string_view kReleaseRecordName = "patch-release.json";

// The record in `path`; an empty one when it is missing or unusable (a client folder updated
// before records were kept accepts any number the first time).
ReleaseRecord loadReleaseRecord(const std::string& path);

// Writes the record, creating its folder. Crash-safe: a reader sees the old or the new.
[[nodiscard]] Status storeReleaseRecord(const std::string& path, const ReleaseRecord& record);

// Whether a signed manifest may be used, given what was accepted before. `digest` is the
// SHA-256 of the signed bytes. Refused, each with ErrUntrusted and a message naming the
// numbers: a number lower than the record's, the record's number with other bytes, no number
// once a numbered release was accepted, an expiry that has passed at `now` or cannot be read.
[[nodiscard]] Status checkRelease(const Manifest& manifest, std::string_view digest,
                                  const ReleaseRecord& accepted,
                                  std::chrono::system_clock::time_point now);

// Whether the manifest's expiry has passed at `now`; an expiry that cannot be read counts as
// passed.
bool releaseExpired(const Manifest& manifest, std::chrono::system_clock::time_point now);

// The record after `manifest` (with `digest`, empty for an unsigned one) was used: the higher
// of the two numbers, so that an unsigned older release never lowers it.
ReleaseRecord afterAccepting(const ReleaseRecord& accepted, const Manifest& manifest,
                             std::string digest);

}  // namespace qor::patcher
