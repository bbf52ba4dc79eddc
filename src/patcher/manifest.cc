#include "patcher/manifest.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/path.h"

namespace qor::patcher {
namespace {

using nlohmann::json;

// Answers above this size are refused rather than held in memory.
constexpr std::size_t kManifestLimit = 256u << 20;

bool sameKey(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Status decodeString(const json& value, std::string_view name, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(format("json: %q must be a string", name));
  out = value.get<std::string>();
  return {};
}

Status decodeInteger(const json& value, std::string_view name, std::int64_t& out) {
  if (value.is_null()) return {};
  if (!value.is_number_integer()) return fail(format("json: %q must be an integer", name));
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    return fail(format("json: %q is out of range", name));
  }
  out = value.get<std::int64_t>();
  return {};
}

Status decodeBool(const json& value, std::string_view name, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return fail(format("json: %q must be a boolean", name));
  out = value.get<bool>();
  return {};
}

Status decodeFile(const json& value, File& file) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(std::string("json: a file must be an object"));
  for (const auto& [key, member] : value.items()) {
    Status decoded;
    if (sameKey(key, "path")) {
      decoded = decodeString(member, "path", file.Path);
    } else if (sameKey(key, "size")) {
      decoded = decodeInteger(member, "size", file.Size);
    } else if (sameKey(key, "sha256")) {
      decoded = decodeString(member, "sha256", file.SHA256);
    } else if (sameKey(key, "keep")) {
      decoded = decodeBool(member, "keep", file.Keep);
    }
    if (!decoded) return decoded;
  }
  return {};
}

Result<Manifest> decodeManifestValue(const json& value) {
  Manifest manifest;
  if (value.is_null()) return manifest;
  if (!value.is_object()) return fail(std::string("json: the manifest must be an object"));
  for (const auto& [key, member] : value.items()) {
    if (sameKey(key, "version")) {
      if (auto ok = decodeString(member, "version", manifest.Version); !ok) return fail(ok.error());
    } else if (sameKey(key, "files")) {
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

// Parses the first JSON value of `text`; whatever follows it is not looked at.
Result<json> parseFirstValue(std::string_view text) {
  std::istringstream stream{std::string(text)};
  json value;
  try {
    stream >> value;
  } catch (const json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return value;
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view text) {
  auto value = parseFirstValue(text);
  if (!value) return fail(value.error());
  return decodeManifestValue(*value);
}

std::string encodeManifest(const Manifest& manifest) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const File& file : manifest.Files) {
    nlohmann::ordered_json entry = {
        {"path", file.Path}, {"size", file.Size}, {"sha256", file.SHA256}};
    if (file.Keep) entry["keep"] = true;
    files.push_back(std::move(entry));
  }
  const nlohmann::ordered_json out = {{"version", manifest.Version}, {"files", std::move(files)}};
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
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
  auto value = parseFirstValue(*text);
  if (!value || !value->is_object()) return cached;
  for (const auto& [key, member] : value->items()) {
    if (sameKey(key, "etag")) {
      if (!decodeString(member, "etag", cached.ETag)) return Cached{};
    } else if (sameKey(key, "manifest")) {
      auto manifest = decodeManifestValue(member);
      if (!manifest) return Cached{};
      cached.manifest = std::move(*manifest);
    }
  }
  return cached;
}

Status storeCached(const std::string& path, const Cached& cached) {
  if (auto made = makeDirs(dirName(path)); !made) return made;
  std::string text =
      "{\"etag\":" +
      nlohmann::json(cached.ETag).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      ",\"manifest\":" + encodeManifest(cached.manifest) + "}";
  return writeFileAtomic(path, text);
}

}  // namespace qor::patcher
