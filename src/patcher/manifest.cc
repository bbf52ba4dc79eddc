#include "patcher/manifest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/mapped_file.h"
#include "base/path.h"
#include "patcher/compact_json.h"
#include "patcher/errors.h"
#include "patcher/json_events.h"
#include "patcher/signature.h"

namespace qor::patcher {
namespace {

// A signed cached record holds the manifest's bytes as a JSON string, a little longer.
constexpr std::size_t kCachedLimit = 2 * kManifestAnswerLimit;

// What the innermost open object or array of a manifest reading is.
enum class ManifestPlace { kRecord, kManifest, kFiles, kFile, kSkipped };
// The member whose value comes next.
enum class ManifestField {
  kUnknown,
  kEtag,
  kSignature,
  kSigned,
  kManifest,
  kVersion,
  kFiles,
  kRelease,
  kExpires,
  kPath,
  kSize,
  kSha256,
  kKeep
};

// Reads a manifest, or a cached record holding one, straight from the parser's events into
// the structures, without building a JSON document first: for a client of tens of thousands of
// files the document would cost several times the memory of the manifest and most of the time
// of a check. Only the first JSON value is read; member names match without regard to letter
// case (the last of duplicates wins); unknown members are skipped whatever they hold; null
// leaves a field as it is; a member of the wrong type ends the reading with an error.
class ManifestReader : public JsonEvents<ManifestReader, ManifestPlace, ManifestField> {
 public:
  // `cachedRecord`: the text is {"etag":…,"manifest":…} (or a signed record with
  // "signature" and "signed") rather than a manifest.
  explicit ManifestReader(bool cachedRecord) : cachedRecord_(cachedRecord) {}

  Manifest& manifest() { return manifest_; }
  std::string& etag() { return etag_; }
  std::string& signature() { return signature_; }
  std::string& signedText() { return signed_; }

 private:
  friend JsonEvents;
  using Place = ManifestPlace;
  using Field = ManifestField;
  using Token = JsonToken;

  static Field fieldNamed(Place place, std::string_view name) {
    struct Name {
      Place place;
      const char* text;
      Field field;
    };
    static constexpr Name kNames[] = {
        {Place::kRecord, "etag", Field::kEtag},
        {Place::kRecord, "signature", Field::kSignature},
        {Place::kRecord, "signed", Field::kSigned},
        {Place::kRecord, "manifest", Field::kManifest},
        {Place::kManifest, "version", Field::kVersion},
        {Place::kManifest, "files", Field::kFiles},
        {Place::kManifest, "release", Field::kRelease},
        {Place::kManifest, "expires", Field::kExpires},
        {Place::kFile, "path", Field::kPath},
        {Place::kFile, "size", Field::kSize},
        {Place::kFile, "sha256", Field::kSha256},
        {Place::kFile, "keep", Field::kKeep},
    };
    for (const Name& known : kNames) {
      if (known.place == place && json::sameName(name, known.text)) return known.field;
    }
    return Field::kUnknown;
  }

  // A value in the context of the innermost container: where it goes, or the error it is.
  // Returns the place a container value opens, kSkipped for one that is ignored.
  Result<Place> place(Token token) {
    const std::optional<Place> container = innermost();
    if (!container) return placeRoot(token);
    switch (*container) {
      case Place::kRecord:
        return placeInRecord(token);
      case Place::kManifest:
        return placeInManifest(token);
      case Place::kFiles:
        return placeInFiles(token);
      case Place::kFile:
        return placeInFile(token);
      case Place::kSkipped:
        return Place::kSkipped;
    }
    return Place::kSkipped;
  }

  Result<Place> placeRoot(Token token) {
    if (cachedRecord_) {
      if (token == Token::kObject) return Place::kRecord;
      return fail(std::string("json: the record must be an object"));
    }
    return placeManifest(token);
  }

  // The manifest value itself: an object, or null for an empty manifest.
  Result<Place> placeManifest(Token token) {
    if (token == Token::kObject) return Place::kManifest;
    if (token == Token::kNull) return Place::kSkipped;
    return fail(std::string("json: the manifest must be an object"));
  }

  Result<Place> placeInRecord(Token token) {
    switch (field()) {
      case Field::kEtag:
      case Field::kSignature:
      case Field::kSigned: {
        const char* name = field() == Field::kEtag        ? "etag"
                           : field() == Field::kSignature ? "signature"
                                                          : "signed";
        std::string& target = field() == Field::kEtag        ? etag_
                              : field() == Field::kSignature ? signature_
                                                             : signed_;
        if (token == Token::kString) target = takeString();
        if (token == Token::kString || token == Token::kNull) return Place::kSkipped;
        return fail(format("json: %q must be a string", name));
      }
      case Field::kManifest:
        manifest_ = Manifest{};  // the last of duplicate members wins
        return placeManifest(token);
      default:
        return Place::kSkipped;
    }
  }

  Result<Place> placeInManifest(Token token) {
    switch (field()) {
      case Field::kVersion:
        if (token == Token::kString) manifest_.Version = takeString();
        if (token == Token::kString || token == Token::kNull) return Place::kSkipped;
        return fail(format("json: %q must be a string", "version"));
      case Field::kFiles:
        if (token == Token::kNull) return Place::kSkipped;
        if (token != Token::kArray) return fail(std::string("json: \"files\" must be an array"));
        manifest_.Files.clear();  // the last of duplicate members wins
        return Place::kFiles;
      case Field::kRelease:
        if (token == Token::kNull) return Place::kSkipped;
        if (token != Token::kInteger || integer() <= 0) {
          return fail(format("json: %q must be a positive integer", "release"));
        }
        manifest_.Release = integer();
        return Place::kSkipped;
      case Field::kExpires:
        if (token == Token::kString) manifest_.Expires = takeString();
        if (token == Token::kString || token == Token::kNull) return Place::kSkipped;
        return fail(format("json: %q must be a string", "expires"));
      default:
        return Place::kSkipped;
    }
  }

  Result<Place> placeInFiles(Token token) {
    // A null entry stands for an empty file, which SafePath later refuses.
    if (token == Token::kNull || token == Token::kObject) manifest_.Files.emplace_back();
    if (token == Token::kNull) return Place::kSkipped;
    if (token == Token::kObject) return Place::kFile;
    return fail(std::string("json: a file must be an object"));
  }

  Result<Place> placeInFile(Token token) {
    File& file = manifest_.Files.back();
    if (token == Token::kNull) return Place::kSkipped;
    switch (field()) {
      case Field::kPath:
      case Field::kSha256: {
        const char* name = field() == Field::kPath ? "path" : "sha256";
        if (token != Token::kString) return fail(format("json: %q must be a string", name));
        (field() == Field::kPath ? file.Path : file.SHA256) = takeString();
        return Place::kSkipped;
      }
      case Field::kSize:
        if (token == Token::kHugeInteger) return fail(format("json: %q is out of range", "size"));
        if (token != Token::kInteger) return fail(format("json: %q must be an integer", "size"));
        file.Size = integer();
        return Place::kSkipped;
      case Field::kKeep:
        if (token != Token::kBoolean) return fail(format("json: %q must be a boolean", "keep"));
        file.Keep = boolean();
        return Place::kSkipped;
      default:
        return Place::kSkipped;
    }
  }

  // Nothing to do when a container ends: every value is stored as it is placed.
  Status closing(Place) { return {}; }

  bool cachedRecord_;
  Manifest manifest_;
  std::string etag_;
  std::string signature_;
  std::string signed_;
};

// What encodeManifest writes after the list of files: the optional release number and expiry,
// then the closing brace.
bool readWrittenTail(CompactJson& json, Manifest& manifest) {
  if (json.literal(R"(,"release":)")) {
    if (!json.integer(manifest.Release) || manifest.Release <= 0) return false;
  }
  if (json.literal(R"(,"expires":)") && !json.string(manifest.Expires)) return false;
  return json.literal("}");
}

// A manifest in the form encodeManifest writes it, into `manifest` (left partly filled when it
// gives up); the cursor stops after the manifest's closing brace.
// With `behind`, the pages of a mapped text are given back as the files are read.
bool readWrittenManifest(CompactJson& json, Manifest& manifest, ReleaseBehind* behind = nullptr) {
  if (!json.literal(R"({"version":)") || !json.string(manifest.Version) ||
      !json.literal(R"(,"files":[)")) {
    return false;
  }
  if (json.literal("]")) return readWrittenTail(json, manifest);
  // No entry with a digest of 64 digits is shorter than this, so the files fit without the
  // list being copied as it grows.
  constexpr std::size_t kShortestEntry = 98;
  manifest.Files.reserve(json.remaining() / kShortestEntry + 1);
  do {
    File& file = manifest.Files.emplace_back();
    if (!json.literal(R"({"path":)") || !json.string(file.Path) || !json.literal(R"(,"size":)") ||
        !json.integer(file.Size) || !json.literal(R"(,"sha256":)") || !json.string(file.SHA256)) {
      return false;
    }
    if (json.literal(R"(,"keep":true)")) file.Keep = true;
    if (!json.literal("}")) return false;
    if (behind) behind->readUpTo(json.remaining());
  } while (json.literal(","));
  return json.literal("]") && readWrittenTail(json, manifest);
}

// A manifest in the form encodeManifest writes, followed by anything. The general reader gives
// the same outcome for such a text, many times slower.
std::optional<Manifest> readWrittenForm(std::string_view text) {
  CompactJson json(text);
  Manifest manifest;
  if (!readWrittenManifest(json, manifest)) return std::nullopt;
  return manifest;
}

// A cached record in a form storeCached writes, followed by anything. A signed record comes
// back with its bytes not yet decoded.
std::optional<Cached> readWrittenRecord(std::string_view text, ReleaseBehind* behind) {
  CompactJson json(text);
  Cached cached;
  if (!json.literal(R"({"etag":)") || !json.string(cached.ETag)) return std::nullopt;
  if (json.literal(R"(,"manifest":)")) {
    if (!readWrittenManifest(json, cached.manifest, behind) || !json.literal("}")) {
      return std::nullopt;
    }
    return cached;
  }
  if (!json.literal(R"(,"signature":)") || !json.string(cached.Signature) ||
      !json.literal(R"(,"signed":)") || !json.string(cached.Signed) || !json.literal("}")) {
    return std::nullopt;
  }
  if (behind) behind->readUpTo(json.remaining());
  return cached;
}

// A record as it was read, made whole: a signature without its bytes, or bytes without their
// signature, count for nothing; a signed record's manifest is decoded from its bytes, and
// when they do not decode the record is unusable.
Cached completed(Cached cached) {
  if (cached.Signature.empty() || cached.Signed.empty()) {
    cached.Signature.clear();
    cached.Signed.clear();
    return cached;
  }
  auto manifest = decodeManifest(cached.Signed);
  if (!manifest) return Cached{};
  cached.manifest = std::move(*manifest);
  return cached;
}

// Runs `reader` over the first JSON value of `text`; anything after it is not looked at.
Status readFirstValue(std::string_view text, ManifestReader& reader) {
  return readJsonEvents(text, reader, /*firstValueOnly=*/true);
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
  if (auto written = readWrittenForm(text)) return std::move(*written);
  ManifestReader reader(/*cachedRecord=*/false);
  if (auto read = readFirstValue(text, reader); !read) return fail(read.error());
  return std::move(reader.manifest());
}

std::string encodeManifest(const Manifest& manifest) {
  // Written directly rather than through a JSON document: for a client of tens of thousands of
  // files the document would cost several times the memory of the text.
  std::string text = "{\"version\":" + json::quoted(manifest.Version) + ",\"files\":[";
  text.reserve(text.size() + manifest.Files.size() * 128 + 2);
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    const File& file = manifest.Files[i];
    if (i > 0) text += ',';
    text += "{\"path\":";
    text += json::quoted(file.Path);
    text += ",\"size\":";
    text += std::to_string(file.Size);
    text += ",\"sha256\":";
    text += json::quoted(file.SHA256);
    if (file.Keep) text += ",\"keep\":true";
    text += '}';
  }
  text += ']';
  if (manifest.Release > 0) text += ",\"release\":" + std::to_string(manifest.Release);
  if (!manifest.Expires.empty()) text += ",\"expires\":" + json::quoted(manifest.Expires);
  text += '}';
  return text;
}

Cached loadCached(const std::string& path) {
  // Mapped rather than read: the record of a large client is tens of megabytes, not worth
  // holding whole beside the manifest it decodes into.
  auto file = MappedFile::open(path, kCachedLimit);
  if (!file) return Cached{};
  ReleaseBehind behind(&*file);
  if (auto written = readWrittenRecord(file->text(), &behind)) {
    return completed(std::move(*written));
  }
  ManifestReader reader(/*cachedRecord=*/true);
  if (!readFirstValue(file->text(), reader)) return Cached{};
  return completed(Cached{std::move(reader.etag()), std::move(reader.manifest()),
                          std::move(reader.signature()), std::move(reader.signedText())});
}

Status storeCached(const std::string& path, const Cached& cached) {
  if (auto made = makeDirs(dirName(path)); !made) return made;
  std::string text = "{\"etag\":" + json::quoted(cached.ETag);
  if (!cached.Signature.empty() && !cached.Signed.empty()) {
    text += ",\"signature\":" + json::quoted(cached.Signature) +
            ",\"signed\":" + json::quoted(cached.Signed) + "}";
  } else {
    text += ",\"manifest\":" + encodeManifest(cached.manifest) + "}";
  }
  return writeFileAtomic(path, text);
}

}  // namespace qor::patcher
