#include "patcher/release_record.h"

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "patcher/errors.h"

namespace qor::patcher {
namespace {

// The record is a number and a digest; anything much larger is not one.
constexpr std::size_t kRecordLimit = 4u << 10;

// A refusal that reads as `message` and is recognisable as ErrUntrusted: the kind's own text
// ("not signed by the release key") would be wrong here, the signature being fine.
Error untrusted(std::string message) { return Error(std::move(message), {ErrUntrusted}); }

}  // namespace

ReleaseRecord loadReleaseRecord(const std::string& path) {
  auto text = readFile(path, kRecordLimit);
  if (!text) return {};
  auto value = json::parseWhole(*text);
  if (!value || !value->is_object()) return {};
  ReleaseRecord record;
  for (const auto& [name, member] : value->items()) {
    if (json::sameName(name, "release") && !json::read(member, "release", record.Release)) {
      return {};
    }
    if (json::sameName(name, "sha256") && !json::read(member, "sha256", record.SHA256)) return {};
  }
  if (record.Release < 0) return {};
  return record;
}

Status storeReleaseRecord(const std::string& path, const ReleaseRecord& record) {
  if (auto made = makeDirs(dirName(path)); !made) return made;
  return writeFileAtomic(
      path, format("{\"release\":%d,\"sha256\":%s}", record.Release, json::quoted(record.SHA256)));
}

bool releaseExpired(const Manifest& manifest, std::chrono::system_clock::time_point now) {
  if (manifest.Expires.empty()) return false;
  auto expiry = parseRFC3339(manifest.Expires);
  if (!expiry) return true;
  return now > expiry->utc + expiry->fraction;
}

Status checkRelease(const Manifest& manifest, std::string_view digest,
                    const ReleaseRecord& accepted, std::chrono::system_clock::time_point now) {
  const std::int64_t number = manifest.Release;
  if (accepted.Release > 0) {
    if (number == 0) {
      return fail(untrusted(format(
          "manifest: no release number, but release %d is already installed", accepted.Release)));
    }
    if (number < accepted.Release) {
      return fail(
          untrusted(format("manifest: release %d is older than release %d already installed",
                           number, accepted.Release)));
    }
    if (number == accepted.Release && !accepted.SHA256.empty() && digest != accepted.SHA256) {
      return fail(
          untrusted(format("manifest: release %d differs from the release %d already installed",
                           number, accepted.Release)));
    }
  }
  if (manifest.Expires.empty()) return {};
  if (!parseRFC3339(manifest.Expires)) {
    return fail(untrusted(
        format("manifest: release %d has an unreadable expiry %q", number, manifest.Expires)));
  }
  if (releaseExpired(manifest, now)) {
    return fail(untrusted(format("manifest: release %d expired at %s", number, manifest.Expires)));
  }
  return {};
}

ReleaseRecord afterAccepting(const ReleaseRecord& accepted, const Manifest& manifest,
                             std::string digest) {
  if (manifest.Release > accepted.Release)
    return ReleaseRecord{manifest.Release, std::move(digest)};
  if (manifest.Release == accepted.Release && accepted.Release > 0 && accepted.SHA256.empty()) {
    return ReleaseRecord{accepted.Release, std::move(digest)};
  }
  return accepted;
}

}  // namespace qor::patcher
