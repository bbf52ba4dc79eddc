// qor-publish: the operator's side of updates. Hashes a client folder and writes the manifest
// that the patch service serves at /api/patch/manifest, and beside it (in "chunks/") the chunk
// list of every large file, served at /api/patch/chunks/.
//
//   qor-publish --root DIR --version V [--keep PATH]... [--release N] [--expires DAYS]
//               [--out FILE [--sign-key KEY]]
//   qor-publish --new-key KEY
//
// Exit status: 0 when the manifest (and its signature) or the key was written, 1 on failure
// (the reasons on stderr), 2 on bad usage, on paths that would publish the key or mix the chunk
// lists with the client files, and on a release number not above the one already at FILE.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "chunk_lists.h"
#include "command_line.h"
#include "common/console.h"
#include "patcher/chunk_list.h"
#include "patcher/manifest.h"
#include "patcher/publish.h"
#include "patcher/signature.h"

namespace qor::publish_tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Clock = std::chrono::system_clock;

// As much of an earlier manifest at --out as is read; the launcher takes no larger one.
constexpr std::size_t kPreviousManifestLimit = 256u << 20;

// A command line whose paths would make the release unsafe: refused as bad usage, before
// anything is read or written.
const Error kRefused("refused");

Error refusal(std::string message) { return Error(std::move(message), {kRefused}); }

int usageError(const Error& problem) {
  (void)tool::writeTo(tool::Stream::kErr,
                      "qor-publish: " + problem.message() + "\n" + std::string(kUsage));
  return kExitUsage;
}

// Every line of the error (a joined error holds several), each behind the tool's name; exit
// status 2 for a refused command line.
int failure(const Error& err) {
  std::string text = err.message();
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "qor-publish: " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  (void)tool::writeTo(tool::Stream::kErr, out);
  return is(err, kRefused) ? kExitUsage : kExitFailed;
}

// "files hashed / total" on stderr, redrawn at most ten times a second; only on a terminal.
class HashCounter {
 public:
  HashCounter() : enabled_(tool::isTerminal(tool::Stream::kErr)) {}

  void operator()(std::size_t done, std::size_t total) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    (void)tool::writeTo(tool::Stream::kErr,
                        format("\rqor-publish: hashed %d/%d files", done, total));
  }

  void finish() {
    if (drawn_) (void)tool::writeTo(tool::Stream::kErr, "\n");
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

// Where the release's chunk lists go: the "chunks" folder beside the manifest, none without
// --out. A --root inside that folder is refused: its files would be taken for lists. That folder
// inside --root would put the lists among the files they describe, to be published with them
// next time: `amongFiles` then names it, and a release that needs a list is refused.
struct ChunkListPlace {
  std::optional<ChunkListFolder> lists;
  std::string amongFiles;
};

Result<ChunkListPlace> chunkListPlace(const CommandLine& line,
                                      const std::optional<patcher::Manifest>& previous) {
  ChunkListPlace place;
  if (line.out.empty()) return place;
  ChunkListFolder lists(line.out, previous ? &*previous : nullptr);
  if (insideFolder(line.root, lists.folder())) {
    return fail(refusal(
        format("--root %q lies in %q, the folder of the chunk lists beside --out, whose files "
               "qor-publish replaces and removes: publish a folder outside it",
               line.root, lists.folder())));
  }
  if (insideFolder(lists.folder(), line.root)) {
    place.amongFiles = lists.folder();
  } else {
    place.lists = std::move(lists);
  }
  return place;
}

bool hasLargeFile(const std::vector<patcher::File>& files) {
  return std::ranges::any_of(
      files, [](const patcher::File& file) { return file.Size >= patcher::kChunkListMinFileSize; });
}

Result<patcher::Manifest> buildManifest(const CommandLine& line, ChunkListPlace& place) {
  HashCounter counter;
  patcher::PublishOptions options = publishOptions(line);
  options.onHashed = std::ref(counter);
  options.onListed = [&](const std::vector<patcher::File>& files) -> Status {
    if (!place.amongFiles.empty() && hasLargeFile(files)) {
      return fail(refusal(
          format("the chunk lists of the files of 8 MiB or more would go to %q, inside --root %q, "
                 "among the files they describe: write the manifest outside --root",
                 place.amongFiles, line.root)));
    }
    if (place.lists) return place.lists->plan(files);
    return {};
  };
  if (place.lists) {
    options.onChunkList = [&place](const std::string& path, const patcher::ChunkList& list) {
      return place.lists->write(path, list);
    };
  }
  auto manifest = patcher::publishFolder(line.root, line.version, options);
  counter.finish();
  return manifest;
}

// Says why large files went without a chunk list when the manifest goes to stdout.
void warnWithoutChunkLists(const patcher::Manifest& manifest) {
  if (!hasLargeFile(manifest.Files)) return;
  (void)tool::writeTo(
      tool::Stream::kErr,
      "qor-publish: no chunk lists written (the manifest goes to stdout): large files "
      "update whole\n");
}

// The manifest an earlier run left at --out, when there is one that decodes.
Result<std::optional<patcher::Manifest>> previousManifest(const std::string& out) {
  if (out.empty()) return std::nullopt;
  auto text = readFile(out, kPreviousManifestLimit);
  if (!text) {
    if (is(text.error(), kNotExist) || !sysErrno(text.error())) return std::nullopt;
    return fail(text.error());
  }
  auto manifest = patcher::decodeManifest(*text);
  if (!manifest) return std::nullopt;
  return std::optional<patcher::Manifest>(std::move(*manifest));
}

// The number of the new release: --release, refused unless it is above the number of the
// manifest it replaces; by default the time in seconds, or that number + 1 when the clock is
// not past it (two runs within one second, or a clock set back).
Result<std::int64_t> releaseNumber(const CommandLine& line,
                                   const std::optional<patcher::Manifest>& previous,
                                   Clock::time_point now) {
  const std::int64_t replaced = previous ? previous->Release : 0;
  if (line.release != 0) {
    if (line.release > replaced) return line.release;
    return fail(refusal(format(
        "--release %d is not above release %d of the manifest already at %q: release numbers "
        "only grow, a revert too is a new, higher release",
        line.release, replaced, line.out)));
  }
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (seconds > replaced) return seconds;
  if (replaced >= kMaxRelease) {
    return fail(refusal(format("release %d of the manifest already at %q leaves no higher number",
                               replaced, line.out)));
  }
  return replaced + 1;
}

// "expires" for a manifest published at `now`: `days` later, in whole seconds; none for 0.
std::string expiry(int days, Clock::time_point now) {
  if (days == 0) return "";
  Timestamp at;
  at.utc = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(days);
  at.isZero = false;
  return formatRFC3339(at);
}

// The signing key must stay off the servers: inside --root it would be published to every
// player. A key others may read is worth a word.
Status checkSigningKey(const CommandLine& line) {
  if (line.signKey.empty()) return {};
  if (insideFolder(line.signKey, line.root)) {
    return fail(refusal(
        format("--sign-key %q lies inside --root %q: the private key would be published to every "
               "player; keep it off the servers",
               line.signKey, line.root)));
  }
  // Windows keeps no permission bits (0 here): who may read the key is its folder's ACL's say.
  if (auto info = statPath(line.signKey); info && (info->permissions & 0044) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info->permissions & 07777));
    (void)tool::writeTo(
        tool::Stream::kErr,
        format("qor-publish: warning: the signing key %q can be read by its group or "
               "others (mode %s): chmod 600 it\n",
               line.signKey, mode));
  }
  // A key that cannot sign is found before the folder is hashed, which may take minutes.
  if (auto usable = patcher::signWithKeyFile(line.signKey, ""); !usable) {
    return fail(usable.error());
  }
  return {};
}

// Makes the release's signing key; its public half goes out as the last line.
int newKey(const std::string& path) {
  auto publicKey = patcher::createSigningKey(path);
  if (!publicKey) return failure(publicKey.error());
  if (auto written = tool::writeTo(tool::Stream::kOut, *publicKey + "\n"); !written) {
    return failure(written.error());
  }
  return kExitOk;
}

// nginx tags a file with its modification time, in whole seconds, and its size. Two manifests of
// one size written within the same second would share a tag, and a launcher that holds one would
// be answered 304 for the other (when `current` is switched back and forth, say). So a manifest
// and its signature get a whole second later than the files they replace, and than anything an
// earlier run wrote: the next whole second, which the run waits for before it ends.
class WholeSecondStamp {
 public:
  // The time for the files at `paths`, read before they are replaced.
  explicit WholeSecondStamp(std::initializer_list<std::string> paths)
      : time_(std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1)) {
    for (const std::string& path : paths) {
      if (auto info = statPath(path)) {
        const auto seconds =
            std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(info->modUnixNano));
        time_ = std::max(time_, std::chrono::sys_seconds(seconds) + std::chrono::seconds(1));
      }
    }
  }

  [[nodiscard]] Status apply(const std::string& path) const {
    return setModificationTime(path, time_.time_since_epoch().count());
  }

  // Waits until the clock reaches the time, unless a file it replaced was stamped ahead of the
  // clock by more than that: then the run's successors at the same place still come later.
  void awaitIt() const {
    const auto left = time_ - Clock::now();
    if (left > std::chrono::seconds(0) && left <= std::chrono::seconds(1)) {
      std::this_thread::sleep_for(left);
    }
  }

 private:
  std::chrono::sys_seconds time_;
};

// Writes `content` to `path` atomically and world-readable, so that a web server's workers may
// serve it, with the modification time `stamp`.
Status writeStamped(const std::string& path, std::string_view content,
                    const WholeSecondStamp& stamp) {
  if (auto written = writeFileAtomic(path, content, 0644); !written) return written;
  return stamp.apply(path);
}

// Signs the manifest's text and writes the manifest, then its signature. The key is used
// before anything is written, so a key that cannot sign leaves the release as it was.
Status writeRelease(const CommandLine& line, const std::string& text) {
  if (line.out.empty()) {
    return tool::writeTo(tool::Stream::kOut, text);
  }
  std::string signature;
  if (!line.signKey.empty()) {
    auto made = patcher::signWithKeyFile(line.signKey, text);
    if (!made) return fail(made.error());
    signature = *made;
  }
  const WholeSecondStamp stamp({line.out, signaturePath(line.out)});
  if (auto written = writeStamped(line.out, text, stamp); !written) return written;
  if (!signature.empty()) {
    if (auto written = writeStamped(signaturePath(line.out), signature + "\n", stamp); !written) {
      return written;
    }
  }
  stamp.awaitIt();
  return {};
}

int run(int argc, char** argv) {
  const tool::Arguments arguments(argc, argv);
  auto line = parseCommandLine(arguments.argc(), arguments.argv());
  if (!line) return usageError(line.error());
  if (line->help) {
    (void)tool::writeTo(tool::Stream::kOut, kUsage);
    return kExitOk;
  }
  if (!line->newKey.empty()) return newKey(line->newKey);
  if (auto key = checkSigningKey(*line); !key) return failure(key.error());
  auto previous = previousManifest(line->out);
  if (!previous) return failure(previous.error());
  // A --release that cannot be taken is refused before the folder is hashed.
  if (auto release = releaseNumber(*line, *previous, Clock::now()); !release) {
    return failure(release.error());
  }
  auto place = chunkListPlace(*line, *previous);
  if (!place) return failure(place.error());
  auto manifest = buildManifest(*line, *place);
  if (!manifest) return failure(manifest.error());
  if (line->out.empty()) warnWithoutChunkLists(*manifest);
  // Lists of files gone or grown small since an earlier run over the same folder must not stay.
  if (place->lists) {
    if (auto removed = place->lists->removeStale(); !removed) return failure(removed.error());
  }
  const auto now = Clock::now();
  auto release = releaseNumber(*line, *previous, now);
  if (!release) return failure(release.error());
  manifest->Release = *release;
  manifest->Expires = expiry(line->expiresDays, now);
  if (auto written = writeRelease(*line, patcher::encodeManifest(*manifest) + "\n"); !written) {
    return failure(written.error());
  }
  return kExitOk;
}

}  // namespace
}  // namespace qor::publish_tool

int main(int argc, char** argv) { return qor::publish_tool::run(argc, argv); }
