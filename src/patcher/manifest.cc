#include "patcher/manifest.h"

#include <algorithm>
#include <cctype>

#include "base/file.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/path.h"

namespace qor::patcher {
namespace {

using Json = nlohmann::json;

// Answers above this size are refused rather than held in memory.
constexpr std::size_t kManifestLimit = 256u << 20;

Status decodeFile(const Json& value, File& file) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(std::string("json: a file must be an object"));
  for (const auto& [key, member] : value.items()) {
    Status decoded;
    if (json::sameName(key, "path")) {
      decoded = json::read(member, "path", file.Path);
    } else if (json::sameName(key, "size")) {
      decoded = json::read(member, "size", file.Size);
    } else if (json::sameName(key, "sha256")) {
      decoded = json::read(member, "sha256", file.SHA256);
    } else if (json::sameName(key, "keep")) {
      decoded = json::read(member, "keep", file.Keep);
    }
    if (!decoded) return decoded;
  }
  return {};
}

Result<Manifest> decodeManifestValue(const Json& value) {
  Manifest manifest;
  if (value.is_null()) return manifest;
  if (!value.is_object()) return fail(std::string("json: the manifest must be an object"));
  for (const auto& [key, member] : value.items()) {
    if (json::sameName(key, "version")) {
      if (auto ok = json::read(member, "version", manifest.Version); !ok) return fail(ok.error());
    } else if (json::sameName(key, "files")) {
      if (member.is_null()) continue;
      if (!member.is_array()) return fail(std::string("json: \"files\" must be an array"));
      manifest.Files.assign(member.size(), File{});
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (auto ok = decodeFile(member[i], manifest.Files[i]); !ok) return fail(ok.error());
      }
    }
  }
  return manifest;
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
  auto value = json::parseFirst(text);
  if (!value) return fail(value.error());
  return decodeManifestValue(*value);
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
  text += "]}";
  return text;
}

Result<FetchedManifest> FetchManifest(std::stop_token stop, HttpClient& http,
                                      std::string_view apiBase, std::string_view etag) {
  HttpRequest request{std::string(apiBase) + "/api/patch/manifest", {}};
  if (!etag.empty()) request.headers.emplace_back("If-None-Match", std::string(etag));
  auto answer = http.getBody(request, std::move(stop), kManifestLimit);
  if (!answer) return fail(answer.error());
  const auto& [response, body] = *answer;

  FetchedManifest fetched;
  if (response.status == 304) {
    fetched.notModified = true;
    fetched.etag = std::string(etag);
    return fetched;
  }
  if (response.status != 200) return fail(errorf("manifest: %s", response.statusLine()));
  auto manifest = decodeManifest(body);
  if (!manifest) return fail(errorf("manifest: %w", manifest.error()));
  fetched.manifest = std::move(*manifest);
  fetched.etag = response.header("etag");
  return fetched;
}

Cached loadCached(const std::string& path) {
  Cached cached;
  auto text = readFile(path, kManifestLimit);
  if (!text) return cached;
  auto value = json::parseFirst(*text);
  if (!value || !value->is_object()) return cached;
  for (const auto& [key, member] : value->items()) {
    if (json::sameName(key, "etag")) {
      if (!json::read(member, "etag", cached.ETag)) return Cached{};
    } else if (json::sameName(key, "manifest")) {
      auto manifest = decodeManifestValue(member);
      if (!manifest) return Cached{};
      cached.manifest = std::move(*manifest);
    }
  }
  return cached;
}

Status storeCached(const std::string& path, const Cached& cached) {
  if (auto made = makeDirs(dirName(path)); !made) return made;
  const std::string text = "{\"etag\":" + json::quoted(cached.ETag) +
                           ",\"manifest\":" + encodeManifest(cached.manifest) + "}";
  return writeFileAtomic(path, text);
}

}  // namespace qor::patcher
