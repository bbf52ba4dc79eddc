#include "patcher/update.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/path.h"
#include "base/sha256.h"
#include "patcher/committer.h"
#include "patcher/download.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"
#include "patcher/release_record.h"
#include "patcher/run_lock.h"
#include "patcher/signature.h"
#include "patcher/sources.h"
#include "patcher/speed_meter.h"
#include "patcher/working_names.h"

namespace qor::patcher {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportSpacing = std::chrono::milliseconds(100);
// The longest gap between two reports while files download.
constexpr auto kTickSpacing = std::chrono::seconds(1);

// Lets a report through when none was let through in the last 100 ms; drops the rest.
class Throttle {
 public:
  bool ready() {
    const auto now = Clock::now();
    if (last_ && now - *last_ < kReportSpacing) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<Clock::time_point> last_;
};

struct PassFiles {
  std::string manifest;
  std::string index;
  std::string release;
};

PassFiles stateFiles(const std::string& root) {
  const std::string folder = stateDir(root);
  return {joinPath(folder, "patch-manifest.json"), joinPath(folder, "patch-index.json"),
          joinPath(folder, std::string(kReleaseRecordName))};
}

// Removes the plain file at `path` that stands where a folder must be. Another download for the
// same folder may have removed it and made the folder already: only a plain file is removed.
Status removePlainFile(const std::string& path) {
  auto info = statPath(path, /*followLinks=*/false);
  if (!info || info->type != FileType::kRegular) return {};
  if (auto removed = removeFile(path); !removed && !is(removed.error(), kNotExist)) {
    return fail(writeErr(removed.error()));
  }
  return {};
}

// The files the plan failed alone: each goes to the warnings, and the first (with how many more)
// ends the run once the others are in place.
Status planFailures(const Options& options, const Plan& planned) {
  if (planned.failures.empty()) return {};
  for (const Error& err : planned.failures) options.OnWarning(format("%v", err));
  if (planned.failures.size() == 1) return fail(planned.failures.front());
  return fail(errorf("%w (and %d more files failed)", planned.failures.front(),
                     planned.failures.size() - 1));
}

void report(const Options& options, Progress progress) {
  progress.Verify = options.VerifyAll;
  if (options.OnProgress) options.OnProgress(progress);
}

// The "downloading" reports of a transfer: throttled, with the speed and time left as of each,
// and one at least every second while it lasts (see tick). Not thread-safe: its owner calls
// every member with one lock held.
class TransferReports {
 public:
  TransferReports(const Options& options, Progress progress)
      : progress(std::move(progress)), options_(options) {
    meter_.add(Clock::now(), 0);
  }

  Progress progress;
  std::int64_t kept = 0;  // of progress.BytesDone, the bytes partial files kept from before

  void throttled() {
    if (throttle_.ready()) now();
  }

  // Sends the progress with the speed and time left as of now.
  void now() {
    meter_.add(Clock::now(), progress.BytesDone - kept);
    progress.BytesPerSecond = meter_.bytesPerSecond();
    progress.SecondsLeft = meter_.secondsLeft(progress.Bytes - progress.BytesDone);
    progress.Waiting = meter_.waiting();
    report(options_, progress);
  }

  // Reports every second until `done`, also when no byte arrives: a stalled transfer (or one
  // the limit holds back) must show its speed falling rather than the last figure standing.
  // Takes `mu`, the lock its owner holds around the other members, between reports.
  void tick(std::mutex& mu, const std::stop_token& done) {
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    while (!done.stop_requested()) {
      never.wait_for(lock, done, kTickSpacing, [] { return false; });
      if (!done.stop_requested()) now();
    }
  }

 private:
  const Options& options_;
  Throttle throttle_;
  SpeedMeter meter_;
};

// The key the manifest must be signed with; none when the options name none.
Result<std::optional<ReleasePublicKey>> releaseKeyOf(const Options& options) {
  if (options.ReleaseKey.empty()) return std::nullopt;
  auto key = ReleasePublicKey::parse(options.ReleaseKey);
  if (!key) return fail(errorf("%w: %v", ErrUntrusted, key.error()));
  return *key;
}

// A 304 is an answer about the tag that was sent: to a request that sent none, it is no answer.
// With a release key it is also how a server would keep a player on a release that expired.
Error notModifiedWithoutTag(bool signedRelease) {
  constexpr std::string_view kWhat = "manifest: 304 to a request without a tag";
  if (signedRelease) return Error(std::string(kWhat), {ErrUntrusted});
  return errorf("%w: %s", ErrServerUnreachable, kWhat);
}

// The manifest of this pass, through the cache of the last full answer. With a release key
// nothing is used before its signature is confirmed: a cached record is reused after a 304 only
// when its own signature still holds and it has not expired, and is otherwise asked for afresh.
// A signed manifest must then be the release already accepted or a later one (see
// checkRelease), before anything of it is stored or planned.
Result<Manifest> obtainManifest(std::stop_token stop, const Options& options,
                                const PassFiles& files, bool foldCase) {
  auto releaseKey = releaseKeyOf(options);
  if (!releaseKey) return fail(releaseKey.error());
  const std::optional<ReleasePublicKey>& key = *releaseKey;
  const auto now = options.Now();
  Cached cached = loadCached(files.manifest);
  auto trusted = [&key](const Cached& record) {
    return !key || (!record.Signature.empty() && key->verify(record.Signed, record.Signature));
  };
  // A record stored without a signature cannot be confirmed, and one past its expiry must not
  // be: no tag, so no 304 to reuse it on.
  const bool reusable =
      !key || (!cached.Signature.empty() && !releaseExpired(cached.manifest, now));
  std::string sentTag = reusable ? cached.ETag : std::string();
  const ReleasePublicKey* checkWith = key ? &*key : nullptr;
  auto fetched =
      FetchManifest(stop, *options.HTTP, options.APIBase, sentTag, options.StallTimeout, checkWith);
  if (fetched && fetched->notModified && !sentTag.empty() && !trusted(cached)) {
    sentTag.clear();
    fetched =
        FetchManifest(stop, *options.HTTP, options.APIBase, "", options.StallTimeout, checkWith);
  }
  if (!fetched) {
    if (is(fetched.error(), ErrUntrusted)) return fail(fetched.error());
    return fail(errorf("%w: %v", ErrServerUnreachable, fetched.error()));
  }
  if (fetched->notModified && sentTag.empty()) return fail(notModifiedWithoutTag(key.has_value()));
  Manifest& manifest = fetched->notModified ? cached.manifest : fetched->manifest;

  const ReleaseRecord accepted = loadReleaseRecord(files.release);
  std::string digest;
  if (key) {
    const auto hash = sha256(fetched->notModified ? cached.Signed : fetched->text);
    digest = toHex(hash.data(), hash.size());
    if (auto allowed = checkRelease(manifest, digest, accepted, now); !allowed) {
      return fail(allowed.error());
    }
  }
  // Two downloads of one path would share its partial file, and a working name would be
  // overwritten under the engine: such a list is as unusable as one that cannot be read.
  if (auto checked = checkManifestPaths(manifest, options.ExeName, foldCase); !checked) {
    return fail(errorf("%w: %v", ErrServerUnreachable, checked.error()));
  }
  if (options.WindowsNames) {
    if (auto problems = windowsPathProblems(manifest.Files); !problems.empty()) {
      return fail(errorf("%w: manifest: %v", ErrServerUnreachable, problems.front()));
    }
  }
  // Kept before anything of the release is put in place: a run that stops half-way must not
  // let the older release in again. A record that cannot be written costs only that guard.
  if (const ReleaseRecord next = afterAccepting(accepted, manifest, std::move(digest));
      next != accepted) {
    if (auto stored = storeReleaseRecord(files.release, next); !stored) {
      options.OnWarning(format("release record: %v", stored.error()));
    }
  }
  if (fetched->notModified) return std::move(cached.manifest);
  // A cache that cannot be written only costs a full answer next time. The manifest moves
  // through the record rather than being copied into it: a large client's is tens of megabytes.
  Cached record{fetched->etag, std::move(fetched->manifest), fetched->signature,
                std::move(fetched->text)};
  (void)storeCached(files.manifest, record);
  return std::move(record.manifest);
}

// The parallel downloads of one pass, sharing one lock. Each verified file goes to the
// committer, which puts it in place with others after one flush.
class Downloads {
 public:
  Downloads(const Options& options, Sources& sources, const Plan& planned, Index& index,
            RunResult& result)
      : options_(options),
        sources_(sources),
        planned_(planned),
        index_(index),
        result_(result),
        reports_(options, Progress{.Files = static_cast<std::int64_t>(planned.files.size()),
                                   .Bytes = planned.totalBytes,
                                   .Phase = "downloading"}),
        committer_([this](const File& file, const std::string& dest) { placed(file, dest); },
                   [this](const Error& err) { failed(err); }) {}

  // Runs every download and commits every verified file, also after a failure or a stop; the
  // first failure cancels the other downloads.
  Status runAll(std::stop_token passStop) {
    std::stop_callback forward(passStop, [this] { cancel_.request_stop(); });
    {
      // Joined after the workers, as the last of the threads here.
      std::jthread ticker([this](std::stop_token done) { reports_.tick(mu_, done); });
      std::vector<std::jthread> workers;
      const int count = options_.Workers;
      for (int w = 0; w < count; ++w) workers.emplace_back([this] { work(); });
    }
    committer_.finish();
    std::lock_guard lock(mu_);
    if (failure_) return fail(*failure_);
    return {};
  }

  Progress finalProgress() {
    std::lock_guard lock(mu_);
    Progress done = reports_.progress;
    done.Current.clear();
    done.Phase = "done";
    done.BytesPerSecond = 0;
    done.SecondsLeft = -1;
    done.Waiting = false;
    return done;
  }

 private:
  // The next file to download; none once all are handed out or the downloads are cancelled.
  const File* take() {
    std::lock_guard lock(mu_);
    if (next_ == planned_.files.size() || cancel_.stop_requested()) return nullptr;
    return &planned_.files[next_++];
  }

  void work() {
    while (const File* file = take()) {
      auto onBytes = [this, file](std::int64_t bytes) {
        std::lock_guard lock(mu_);
        reports_.progress.BytesDone += bytes;
        reports_.progress.Current = file->Path;
        reports_.throttled();
      };
      // Bytes a delta takes from the old copy are never transferred: they leave the total
      // instead, so that the transferred bytes still reach it.
      auto onReused = [this, file](std::int64_t bytes) {
        std::lock_guard lock(mu_);
        reports_.progress.Bytes -= bytes;
        reports_.progress.Current = file->Path;
        reports_.throttled();
      };
      // Bytes a partial file kept from before are progress but were not transferred now: the
      // speed leaves them out, or resuming a paused update would show them as a burst.
      auto onKept = [this, file](std::int64_t bytes) {
        std::lock_guard lock(mu_);
        reports_.progress.BytesDone += bytes;
        reports_.kept += bytes;
        reports_.progress.Current = file->Path;
        reports_.throttled();
      };
      const auto obstacle = planned_.obstacles.find(file->Path);
      const bool clearFolder = obstacle != planned_.obstacles.end() && obstacle->second.folder;
      if (obstacle != planned_.obstacles.end() && !obstacle->second.folder) {
        // The file's folder goes where the file stands, and the partial file goes into it.
        if (auto removed = removePlainFile(obstacle->second.local); !removed) {
          failed(removed.error());
          continue;
        }
      }
      auto dest =
          DownloadPartial(cancel_.get_token(), *options_.HTTP, sources_, options_.Root, onBytes,
                          *file, options_.StallTimeout, options_.Limit.get(), onReused, onKept);
      if (dest) {
        committer_.add(*file, std::move(*dest), clearFolder);
      } else {
        failed(dest.error());
      }
    }
  }

  // Counts a file put in place and indexes it from the manifest's digest, without reading it.
  void placed(const File& file, const std::string& dest) {
    auto stat = statFile(dest);
    std::lock_guard lock(mu_);
    ++reports_.progress.FilesDone;
    ++result_.Updated;
    if (stat) index_.set(file.Path, IndexEntry{stat->size, stat->modUnixNano, file.SHA256});
    reports_.throttled();
  }

  void failed(const Error& err) {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
    cancel_.request_stop();
  }

  const Options& options_;
  Sources& sources_;  // shared by the workers: a source one skips, all skip
  const Plan& planned_;
  Index& index_;
  RunResult& result_;
  std::stop_source cancel_;

  std::mutex mu_;  // guards everything below, index_ and result_
  std::size_t next_ = 0;
  TransferReports reports_;
  std::optional<Error> failure_;

  Committer committer_;  // last: its thread calls back into the members above
};

// Replaces the launcher alone when the plan carries a new copy of it.
std::optional<Status> selfUpdate(std::stop_token stop, const Options& options, Sources& sources,
                                 const Plan& planned, RunResult& result) {
  const std::string exe = joinPath(options.Root, options.ExeName);
  if (!statPath(exe)) return std::nullopt;
  for (const File& file : planned.files) {
    if (file.Path != options.ExeName) continue;
    const std::string fresh = exe + ".new";
    // Shown as any download: the launcher's own file can take as long as the rest.
    std::mutex mu;
    TransferReports reports(options, Progress{.Files = 1,
                                              .Bytes = file.Size,
                                              .Current = file.Path,
                                              .Phase = "downloading",
                                              .SelfUpdate = true});
    auto onBytes = [&](std::int64_t bytes) {
      std::lock_guard lock(mu);
      reports.progress.BytesDone += bytes;
      reports.throttled();
    };
    auto onReused = [&](std::int64_t bytes) {
      std::lock_guard lock(mu);
      reports.progress.Bytes -= bytes;
      reports.throttled();
    };
    auto onKept = [&](std::int64_t bytes) {
      std::lock_guard lock(mu);
      reports.progress.BytesDone += bytes;
      reports.kept += bytes;
      reports.throttled();
    };
    Status got;
    {
      std::jthread ticker([&](std::stop_token done) { reports.tick(mu, done); });
      got = downloadTo(std::move(stop), *options.HTTP, sources, fresh, onBytes, file,
                       options.StallTimeout, options.Limit.get(), onReused, onKept);
    }
    if (!got) return got;
    {
      // The whole file shown arrived before the restart.
      std::lock_guard lock(mu);
      reports.now();
    }
    if (auto swapped = SwapExecutable(exe, fresh); !swapped) return swapped;
    result.Updated = 1;
    result.SelfUpdated = true;
    return Status{};
  }
  return std::nullopt;
}

Options withDefaults(Options options) {
  if (options.ExeName.empty()) options.ExeName = defaultExeName();
  if (!options.HTTP) options.HTTP = &patchHTTP();
  if (options.Workers < 1) options.Workers = kDefaultWorkers;
  if (!options.OnWarning) options.OnWarning = warnToStderr;
  if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };
  if (options.StallTimeout.count() <= 0) options.StallTimeout = kStallTimeout;
  return options;
}

// Saves the index once a pass that loaded it ends, whatever the outcome. An index that did not
// change and is already on disk is left as it is: rewriting it would store the same bytes.
void saveIndex(const Index& index, const std::string& path) {
  if (index.changed() || !statPath(path)) (void)index.Save(path);
}

}  // namespace

std::string defaultExeName() { return "QorLauncher"; }

HttpClient& patchHTTP() {
  static HttpClient client(HttpOptions{
      .totalTimeout = std::chrono::milliseconds(0),
      .connectTimeout = std::chrono::seconds(10),
      .keepAlive = std::chrono::seconds(30),
      .headerTimeout = std::chrono::seconds(20),
      .maxIdleConnections = 8,
      .receiveBuffer = 256u << 10,
  });
  return client;
}

namespace {

// The rest of a pass, once the manifest and the index are in: planning, the free-space check,
// then the launcher's own replacement or the downloads.
std::pair<RunResult, Status> judgeAndFetch(std::stop_token stop, const Options& options,
                                           Sources& sources, Manifest& manifest, Index& index,
                                           bool foldCase) {
  RunResult result;
  Throttle checkThrottle;
  auto onCheck = [&](std::int64_t checked, std::int64_t total) {
    if (checked == total || checkThrottle.ready()) {
      report(options, Progress{.Files = total, .FilesDone = checked, .Phase = "checking"});
    }
  };
  auto planned = plan(manifest, options.Root, index, onCheck, options.OnWarning, stop, foldCase);
  if (!planned) return {result, fail(planned.error())};
  result.Version = manifest.Version;
  // The plan holds its own copies of the files to fetch; for a large client the rest of the
  // manifest would only add to the memory held through the downloads.
  std::vector<File>().swap(manifest.Files);

  if (planned->files.empty()) {
    report(options, Progress{.Phase = "done"});
    return {result, planFailures(options, *planned)};
  }
  if (options.FreeBytes) {
    auto free = options.FreeBytes(options.Root);
    if (free && *free < planned->totalBytes + kDiskReserve) return {result, fail(ErrNotEnoughDisk)};
  }
  if (auto swapped = selfUpdate(stop, options, sources, *planned, result)) {
    return {result, *swapped};
  }

  Downloads downloads(options, sources, *planned, index, result);
  if (auto done = downloads.runAll(stop); !done) return {result, done};
  report(options, downloads.finalProgress());
  return {result, planFailures(options, *planned)};
}

// One pass with `sources`, which the passes of one run share: a mirror one pass gave up on
// stays given up on in the next.
std::pair<RunResult, Status> pass(std::stop_token stop, const Options& given, Sources& sources) {
  const Options options = withDefaults(given);
  RunResult result;
  report(options, Progress{.Phase = "checking"});
  const PassFiles files = stateFiles(options.Root);

  // The index is read while the manifest is asked for and read: for a large client both take
  // as long as the whole check of an unchanged folder.
  Index index;
  std::jthread indexLoader([&index, &files] { index = LoadIndex(files.index); });
  // Names are compared as the client folder's file system compares them.
  const bool foldCase = options.WindowsNames || foldsCase(options.Root);
  auto manifest = obtainManifest(stop, options, files, foldCase);
  indexLoader.join();
  if (!manifest) return {result, fail(manifest.error())};

  // Without entries every file is hashed, and a copy changed behind the index's back (same
  // length and time, other bytes) is planned like any other that differs. A verification that
  // goes on starts from what it confirmed before.
  if (options.VerifyAll) {
    if (options.Confirmed) {
      index.entries() = *options.Confirmed;
    } else {
      index.entries().clear();
    }
  }
  auto outcome = judgeAndFetch(stop, options, sources, *manifest, index, foldCase);
  saveIndex(index, files.index);
  // Every entry left is one this verification confirmed: the others were cleared above, and
  // planning and downloads set only what they hashed or verified.
  if (options.VerifyAll) {
    outcome.first.Confirmed = std::make_shared<const ConfirmedFiles>(std::move(index.entries()));
  }
  return outcome;
}

}  // namespace

std::pair<RunResult, Status> run(std::stop_token stop, const Options& options) {
  Sources sources(options.Mirrors, options.APIBase);
  return pass(std::move(stop), options, sources);
}

std::pair<RunResult, Status> Run(std::stop_token stop, const Options& options) {
  auto lock = RunLock::acquire(stateDir(options.Root), stop, options.OnWaitForOtherRun);
  if (!lock) return {RunResult{}, fail(lock.error())};

  Sources sources(options.Mirrors, options.APIBase);
  auto first = pass(stop, options, sources);
  // A signature that does not match its manifest is most often a release switched between
  // the two requests, which the second pass reads whole.
  if (first.second || (!is(first.second.error(), ErrChecksumMismatch) &&
                       !is(first.second.error(), ErrFileBeingUpdated) &&
                       !is(first.second.error(), ErrSignatureMismatch))) {
    return first;
  }
  {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock guard(mu);
    if (wake.wait_for(guard, stop, options.RetryDelay, [] { return false; }) ||
        stop.stop_requested()) {
      return {first.first, fail(kCanceled)};
    }
  }
  // A verification goes on from what the first pass confirmed rather than hashing it all again.
  Options next = options;
  if (next.VerifyAll && first.first.Confirmed) next.Confirmed = first.first.Confirmed;
  auto second = pass(stop, next, sources);
  second.first.Updated += first.first.Updated;
  return second;
}

}  // namespace qor::patcher
