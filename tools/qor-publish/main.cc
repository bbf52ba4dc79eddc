// qor-publish: the operator's side of updates. Hashes a client folder and writes the manifest
// that the patch service serves at /api/patch/manifest, and beside it (in "chunks/") the chunk
// list of every large file, served at /api/patch/chunks/.
//
//   qor-publish --root DIR --version V [--keep PATH]... [--out FILE [--sign-key KEY]]
//   qor-publish --new-key KEY
//
// Exit status: 0 when the manifest (and its signature) or the key was written, 1 on failure
// (the reasons on stderr), 2 on bad usage.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "chunk_lists.h"
#include "command_line.h"
#include "patcher/chunk_list.h"
#include "patcher/manifest.h"
#include "patcher/publish.h"
#include "patcher/signature.h"

namespace qor::publish_tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usageError(const Error& problem) {
  std::fprintf(stderr, "qor-publish: %s\n%s", problem.message().c_str(), kUsage.data());
  return kExitUsage;
}

// Every line of the error (a joined error holds several), each behind the tool's name.
int failure(const Error& err) {
  std::string text = err.message();
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "qor-publish: " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  (void)writeAll(STDERR_FILENO, out);
  return kExitFailed;
}

// "files hashed / total" on stderr, redrawn at most ten times a second; only on a terminal.
class HashCounter {
 public:
  HashCounter() : enabled_(::isatty(STDERR_FILENO) == 1) {}

  void operator()(std::size_t done, std::size_t total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    (void)writeAll(STDERR_FILENO, format("\rqor-publish: hashed %d/%d files", done, total));
  }

  void finish() {
    if (drawn_) (void)writeAll(STDERR_FILENO, "\n");
  }

 private:
  const bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_;
};

std::string signaturePath(const std::string& manifestPath) { return manifestPath + ".sig"; }

// The options of the run: the manifest being written is left out of the folder it may lie in,
// with the temporary files it is written through.
patcher::PublishOptions publishOptions(const CommandLine& line) {
  patcher::PublishOptions options;
  // "./Server.ini" names the manifest path "Server.ini".
  for (const std::string& given : line.keep) options.keep.push_back(cleanPath(given));
  if (!line.out.empty()) options.leaveOut = {line.out, signaturePath(line.out)};
  options.workers = static_cast<int>(std::thread::hardware_concurrency());
  return options;
}

// `lists`, when given, receives the chunk list of every large file.
Result<patcher::Manifest> buildManifest(const CommandLine& line, ChunkListFolder* lists) {
  HashCounter counter;
  patcher::PublishOptions options = publishOptions(line);
  options.onHashed = std::ref(counter);
  if (lists != nullptr) {
    options.onChunkList = [lists](const std::string& path, const patcher::ChunkList& list) {
      return lists->write(path, list);
    };
  }
  auto manifest = patcher::publishFolder(line.root, line.version, options);
  counter.finish();
  return manifest;
}

// Where the release's chunk lists go: the "chunks" folder beside the manifest. None without
// --out; none either when that folder lies inside --root, where the lists would be taken for
// client files, or would replace some.
std::optional<ChunkListFolder> chunkListFolder(const CommandLine& line) {
  if (line.out.empty()) return std::nullopt;
  ChunkListFolder lists(line.out);
  if (insideFolder(lists.folder(), line.root)) return std::nullopt;
  return lists;
}

// Says why large files went without a chunk list, when some did.
void warnWithoutChunkLists(const CommandLine& line, const patcher::Manifest& manifest) {
  const bool large = std::ranges::any_of(manifest.Files, [](const patcher::File& file) {
    return file.Size >= patcher::kChunkListMinFileSize;
  });
  if (!large) return;
  const std::string why = line.out.empty() ? "the manifest goes to stdout"
                                           : "the folder beside --out lies inside --root";
  (void)writeAll(
      STDERR_FILENO,
      format("qor-publish: no chunk lists written (%s): large files update whole\n", why));
}

Status writeManifest(const std::string& out, const std::string& text) {
  if (out.empty()) {
    if (const int err = writeAll(STDOUT_FILENO, text); err != 0) {
      return fail(Error::fromErrno("write stdout", err));
    }
    return {};
  }
  // World-readable, so that a web server's workers may serve it.
  return writeFileAtomic(out, text, 0644);
}

// Makes the release's signing key; its public half goes out as the last line.
int newKey(const std::string& path) {
  auto publicKey = patcher::createSigningKey(path);
  if (!publicKey) return failure(publicKey.error());
  std::fputs((*publicKey + "\n").c_str(), stdout);
  return kExitOk;
}

// Signs the manifest's text and writes the manifest, then its signature. The key is used
// before anything is written, so a key that cannot sign leaves the release as it was.
Status writeRelease(const CommandLine& line, const std::string& text) {
  std::string signature;
  if (!line.signKey.empty()) {
    auto made = patcher::signWithKeyFile(line.signKey, text);
    if (!made) return fail(made.error());
    signature = *made;
  }
  if (auto written = writeManifest(line.out, text); !written) return written;
  if (signature.empty()) return {};
  return writeFileAtomic(signaturePath(line.out), signature + "\n", 0644);
}

int run(int argc, char** argv) {
  auto line = parseCommandLine(argc, argv);
  if (!line) return usageError(line.error());
  if (line->help) {
    std::fputs(kUsage.data(), stdout);
    return kExitOk;
  }
  if (!line->newKey.empty()) return newKey(line->newKey);
  // A key that cannot sign is found before the folder is hashed, which may take minutes.
  if (!line->signKey.empty()) {
    if (auto usable = patcher::signWithKeyFile(line->signKey, ""); !usable) {
      return failure(usable.error());
    }
  }
  std::optional<ChunkListFolder> lists = chunkListFolder(*line);
  auto manifest = buildManifest(*line, lists ? &*lists : nullptr);
  if (!manifest) return failure(manifest.error());
  if (!lists) warnWithoutChunkLists(*line, *manifest);
  // Lists of files gone or grown small since an earlier run over the same folder must not stay.
  if (lists) {
    if (auto removed = lists->removeOthers(); !removed) return failure(removed.error());
  }
  if (auto written = writeRelease(*line, patcher::encodeManifest(*manifest) + "\n"); !written) {
    return failure(written.error());
  }
  return kExitOk;
}

}  // namespace
}  // namespace qor::publish_tool

int main(int argc, char** argv) { return qor::publish_tool::run(argc, argv); }
