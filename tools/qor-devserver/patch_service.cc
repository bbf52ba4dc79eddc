#include "patch_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "log.h"
#include "patcher/chunk_list.h"
#include "patcher/paths.h"
#include "patcher/publish.h"
#include "patcher/signature.h"

namespace qor::devserver {
namespace {

constexpr const char* kVersion = "dev-1";
constexpr int kHashWorkers = 4;
constexpr const char* kJson = "application/json";
constexpr const char* kOctetStream = "application/octet-stream";

// The client's settings files: the launcher rewrites "Server.ini" and the player edits
// "ZKR_Launcher.ini"; an update brings them only when they are missing.
constexpr const char* kKeepWhenPresent[] = {"Server.ini", "ZKR_Launcher.ini"};

// Memory per transfer: one chunk is read from disk and handed to the connection at a time.
constexpr std::size_t kChunk = 64u << 10;

// The "slow" scenario's pace, and the smaller chunk that keeps it smooth.
constexpr double kSlowBytesPerSecond = 256.0 * 1024;
constexpr std::size_t kSlowChunk = 16u << 10;

std::string entityTag(const std::string& manifestJson) {
  const auto digest = sha256(manifestJson);
  return "\"" + toHex(digest.data(), 16) + "\"";
}

// Whether an If-None-Match value names `etag`: a list of tags, each possibly weak, or "*".
bool matchesTag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view tag = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

struct TransferOptions {
  bool corrupt = false;
  bool slow = false;
};

// One file being sent: its descriptor, its length at open time and the transfer's buffer.
class FileSource {
 public:
  static Result<std::shared_ptr<FileSource>> open(const std::string& path, TransferOptions options,
                                                  Shutdown& shutdown) {
    // The published folder holds no links; one put there since must not lead elsewhere.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(Error::fromErrno("open " + path, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(Error::fromErrno("stat " + path, errno));
    if (!S_ISREG(info.st_mode)) return fail(path + ": not a regular file");
    return std::make_shared<FileSource>(std::move(fd), static_cast<std::size_t>(info.st_size),
                                        options, shutdown);
  }

  FileSource(UniqueFd fd, std::size_t size, TransferOptions options, Shutdown& shutdown)
      : fd_(std::move(fd)),
        size_(size),
        options_(options),
        shutdown_(shutdown),
        buffer_(options.slow ? kSlowChunk : kChunk) {}

  std::size_t size() const { return size_; }

  // Sends the next chunk of [offset, offset + length). False aborts the transfer.
  bool send(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    const std::size_t want = std::min(length, buffer_.size());
    ssize_t got;
    do {
      got = ::pread(fd_.get(), buffer_.data(), want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;  // an error, or the file shrank since it was opened
    if (options_.corrupt) {
      for (ssize_t i = 0; i < got; ++i) buffer_[i] = static_cast<char>(~buffer_[i]);
    }
    if (!sink.write(buffer_.data(), static_cast<std::size_t>(got))) return false;
    return !options_.slow || pace(static_cast<std::size_t>(got));
  }

 private:
  // Waits until the bytes sent so far fit the slow pace; false when the server is stopping.
  bool pace(std::size_t sent) {
    const auto now = std::chrono::steady_clock::now();
    if (sent_ == 0) started_ = now;
    sent_ += sent;
    const auto due = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(sent_ / kSlowBytesPerSecond));
    return due <= now || shutdown_.sleepFor(due - now);
  }

  UniqueFd fd_;
  const std::size_t size_;
  const TransferOptions options_;
  Shutdown& shutdown_;
  std::vector<char> buffer_;
  std::chrono::steady_clock::time_point started_;
  std::size_t sent_ = 0;
};

// Whether the ranges asked for (none: the whole file) can be cut from a file of `size` bytes.
// httplib keeps a range as (first, last) with -1 for an absent end: "N-" is (N, -1), "-N" is
// (-1, N). Every range must fit, stricter than HTTP's "any": httplib miscounts a multipart answer
// that holds a range past the end.
bool satisfiable(const httplib::Ranges& ranges, std::size_t size) {
  for (const auto& [first, last] : ranges) {
    const bool fits = first < 0 ? last > 0 && size > 0 : static_cast<std::size_t>(first) < size;
    if (!fits) return false;
  }
  return true;
}

void answerText(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

Result<std::unique_ptr<PatchService>> PatchService::publish(const std::string& clientDir,
                                                            const Scenarios& scenarios,
                                                            Shutdown& shutdown,
                                                            const std::string& signingKey) {
  std::vector<std::string> keep;
  for (const char* name : kKeepWhenPresent) {
    struct stat info {};
    if (::lstat((clientDir + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      keep.emplace_back(name);
    }
  }
  // The chunk lists qor-publish would write beside the manifest, kept in memory as their text.
  ChunkLists chunkLists;
  const patcher::ChunkListSink onChunkList = [&chunkLists](const std::string& path,
                                                           const patcher::ChunkList& list) {
    chunkLists.emplace(path, patcher::encodeChunkList(list) + "\n");
    return Status{};
  };
  auto manifest = patcher::publishFolder(
      clientDir, kVersion, {.keep = keep, .workers = kHashWorkers, .onChunkList = onChunkList});
  if (!manifest) return fail(manifest.error());
  // The bytes qor-publish writes, so that a signature here is what an operator's would be.
  std::string manifestJson = patcher::encodeManifest(*manifest) + "\n";
  std::string signature;
  if (!signingKey.empty()) {
    auto made = patcher::signWithKeyFile(signingKey, manifestJson);
    if (!made) return fail(made.error());
    signature = *made + "\n";
  }
  return std::unique_ptr<PatchService>(
      new PatchService(clientDir, std::move(*manifest), std::move(manifestJson),
                       std::move(signature), std::move(chunkLists), scenarios, shutdown));
}

PatchService::PatchService(std::string root, patcher::Manifest manifest, std::string manifestJson,
                           std::string signature, ChunkLists chunkLists, const Scenarios& scenarios,
                           Shutdown& shutdown)
    : root_(std::move(root)),
      manifest_(std::move(manifest)),
      manifestJson_(std::move(manifestJson)),
      signature_(std::move(signature)),
      chunkLists_(std::move(chunkLists)),
      etag_(entityTag(manifestJson_)),
      scenarios_(scenarios),
      shutdown_(shutdown) {
  for (const patcher::File& file : manifest_.Files) byPath_.emplace(file.Path, &file);
  if (!manifest_.Files.empty()) unavailablePath_ = manifest_.Files.front().Path;
  const auto firstWithBytes =
      std::ranges::find_if(manifest_.Files, [](const patcher::File& f) { return f.Size > 0; });
  if (firstWithBytes != manifest_.Files.end()) corruptPath_ = firstWithBytes->Path;
}

void PatchService::addRoutes(httplib::Server& server) {
  server.Get("/api/patch/manifest",
             [this](const httplib::Request& request, httplib::Response& response) {
               serveManifest(request, response);
             });
  server.Get(
      "/api/patch/manifest.sig",
      [this](const httplib::Request&, httplib::Response& response) { serveSignature(response); });
  // httplib matches against the path after percent-decoding, so the group is a manifest path.
  server.Get(R"(/api/patch/files/(.+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               serveFile(request, response);
             });
  server.Get(R"(/api/patch/chunks/(.+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               serveChunkList(request, response);
             });
}

void PatchService::serveManifest(const httplib::Request& request,
                                 httplib::Response& response) const {
  if (scenarios_.has(Scenario::kManifest503)) {
    answerText(response, 503, "manifesto indisponível");
    return;
  }
  response.set_header("ETag", etag_);
  response.set_header("Cache-Control", "no-cache");
  if (matchesTag(request.get_header_value("If-None-Match"), etag_)) {
    response.status = 304;
    return;
  }
  response.status = 200;
  response.set_content(manifestJson_, kJson);
}

void PatchService::serveSignature(httplib::Response& response) const {
  if (signature_.empty()) {
    answerText(response, 404, "manifest not signed");
    return;
  }
  response.set_header("Cache-Control", "no-cache");
  response.status = 200;
  response.set_content(signature_, "text/plain");
}

void PatchService::serveChunkList(const httplib::Request& request,
                                  httplib::Response& response) const {
  const auto list = chunkLists_.find(std::string(request.matches[1]));
  if (list == chunkLists_.end()) {
    answerText(response, 404, "no chunk list");
    return;
  }
  response.set_header("Cache-Control", "no-cache");
  response.status = 200;
  response.set_content(list->second, kJson);
}

void PatchService::serveFile(const httplib::Request& request, httplib::Response& response) const {
  const std::string path = request.matches[1];
  const auto listed = byPath_.find(path);
  if (listed == byPath_.end()) {
    answerText(response, 404, "not in the manifest");
    return;
  }
  if (scenarios_.has(Scenario::kFile503) && path == unavailablePath_) {
    answerText(response, 503, "arquivo em atualização");
    return;
  }
  auto local = patcher::SafePath(root_, path);
  if (!local) {
    answerText(response, 404, "not in the manifest");
    return;
  }
  const TransferOptions options{
      .corrupt = scenarios_.has(Scenario::kCorruptFile) && path == corruptPath_,
      .slow = scenarios_.has(Scenario::kSlow),
  };
  auto source = FileSource::open(*local, options, shutdown_);
  if (!source) {
    logLine(format("patch: %v", source.error()));
    answerText(response, is(source.error(), kNotExist) ? 404 : 500, "cannot read the file");
    return;
  }
  const std::size_t size = (*source)->size();
  if (!satisfiable(request.ranges, size)) {
    // httplib would answer such a range with an empty 206.
    response.status = 416;
    response.set_header("Content-Range", format("bytes */%d", size));
    return;
  }
  if (size == 0) {
    response.set_content(std::string(), kOctetStream);
    return;
  }
  // Ranges are cut by httplib from what the provider sends; the status stays unset so that it
  // answers 206 for a ranged request and 200 otherwise.
  response.set_content_provider(
      size, kOctetStream,
      [source = *source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return source->send(offset, length, sink);
      });
}

}  // namespace qor::devserver
