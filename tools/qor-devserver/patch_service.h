// The patch service: the client folder published once at start, its manifest with an entity tag
// (304 on a match) and, when a signing key is given, the manifest's signature, the listed
// files with byte ranges, read from disk in bounded chunks, and the chunk lists of the large
// files, made at start as qor-publish makes them.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "patcher/manifest.h"
#include "scenarios.h"
#include "shutdown.h"

namespace qor::devserver {

class PatchService {
 public:
  // Publishes `clientDir` as version "dev-1", marking the client's own settings files
  // ("Server.ini", "ZKR_Launcher.ini") "keep" when present so that an update never undoes the
  // launcher's or the player's changes to them. With `signingKey` (a PEM file of qor-publish
  // --new-key) the manifest is signed as qor-publish --sign-key signs it. Fails as
  // publishFolder does, or when the key cannot sign.
  [[nodiscard]] static Result<std::unique_ptr<PatchService>> publish(
      const std::string& clientDir, const Scenarios& scenarios, Shutdown& shutdown,
      const std::string& signingKey = "");

  // GET /api/patch/manifest, GET /api/patch/manifest.sig (404 when unsigned),
  // GET /api/patch/files/<escaped path> and GET /api/patch/chunks/<escaped path> (404 for a
  // file without a chunk list).
  void addRoutes(httplib::Server& server);

  const patcher::Manifest& manifest() const { return manifest_; }

 private:
  // The text of each chunk list by the manifest path of its file.
  using ChunkLists = std::map<std::string, std::string, std::less<>>;

  PatchService(std::string root, patcher::Manifest manifest, std::string manifestJson,
               std::string signature, ChunkLists chunkLists, const Scenarios& scenarios,
               Shutdown& shutdown);

  void serveManifest(const httplib::Request& request, httplib::Response& response) const;
  void serveSignature(httplib::Response& response) const;
  void serveFile(const httplib::Request& request, httplib::Response& response) const;
  void serveChunkList(const httplib::Request& request, httplib::Response& response) const;

  const std::string root_;
  const patcher::Manifest manifest_;
  const std::string manifestJson_;
  const std::string signature_;  // base64 and a line end; empty when unsigned
  const ChunkLists chunkLists_;
  const std::string etag_;
  std::map<std::string, const patcher::File*, std::less<>> byPath_;
  std::string unavailablePath_;  // answered 503 under "file-503"
  std::string corruptPath_;      // served with wrong bytes under "corrupt-file"
  const Scenarios& scenarios_;
  Shutdown& shutdown_;
};

}  // namespace qor::devserver
