// The update run: manifest, plan, free-space check, then either the launcher's own
// replacement or the parallel download of every planned file, each verified as it arrives and
// put in place in groups (see Committer); one retry pass after a corrupt or republished file,
// or a manifest signature that does not match (a release switched between the two requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "patcher/plan.h"
#include "patcher/rate_limit.h"
#include "patcher/windows_names.h"

namespace qor {
class HttpClient;
}

namespace qor::patcher {

// One progress report.
struct Progress {
  std::int64_t Files = 0;
  std::int64_t FilesDone = 0;
  std::int64_t Bytes = 0;
  std::int64_t BytesDone = 0;
  std::string Current;
  std::string Phase;  // "checking", "downloading" or "done"
  // The smoothed transfer speed and the time left (-1 while the estimate is not stable: just
  // after a start or a stall, or at a crawl); see SpeedMeter. Set on "downloading" reports
  // only. While files download, a report comes at least every second, so that a stalled
  // transfer brings the speed down.
  std::int64_t BytesPerSecond = 0;
  std::int64_t SecondsLeft = -1;
  // The run hashes every file (Options::VerifyAll), on every report of it.
  bool Verify = false;
  // "downloading": nothing has arrived for SpeedMeter::kWaitingAfter or more.
  bool Waiting = false;
  // "downloading": the bytes are those of the launcher's own replacement (Files 1, Bytes its
  // size), which the restarted launcher follows with the other files.
  bool SelfUpdate = false;

  bool operator==(const Progress&) const = default;
};

// Files confirmed by hashing (or put in place from a verified download), by manifest path: as
// long as a file keeps an entry's length and modification time, its digest is the entry's.
using ConfirmedFiles = std::map<std::string, IndexEntry>;

struct Options {
  std::string APIBase;         // without a trailing "/"
  std::string Root;            // the client folder
  std::string ExeName;         // the launcher's file name in Root; empty: defaultExeName()
  HttpClient* HTTP = nullptr;  // none: a client with the engine's transfer limits
  int Workers = 0;             // download workers; below 1 means 4
  // Bytes available on the volume of a folder; the check is skipped without it or on failure.
  std::function<Result<std::int64_t>(const std::string& folder)> FreeBytes;
  // Every report, from the caller's thread or a worker's, never two at once. Must not block.
  std::function<void(const Progress&)> OnProgress;
  // Lines about manifest entries left out; none: standard error with a time prefix.
  Warn OnWarning;
  // Called once when another run holds the client folder and this one waits for it.
  std::function<void()> OnWaitForOtherRun;
  // The release key (base64 of its 32 bytes): set, the manifest is used only once this key's
  // signature of it is confirmed, and a missing or wrong one fails as ErrUntrusted. Empty: no
  // signature is asked for.
  std::string ReleaseKey;
  // The pause before the second pass.
  std::chrono::milliseconds RetryDelay{3000};
  // How long an answer of the patch service may stay silent once its headers are in (no body
  // byte arrives) before its transfer fails like a cut connection; zero or less means 30 s.
  std::chrono::milliseconds StallTimeout{30'000};
  // The download limit, drawn from as the bytes of every file and of the launcher's own
  // replacement arrive; null: none. Shared, so that one limit holds across runs and its rate
  // can change while they go on.
  std::shared_ptr<RateLimit> Limit;
  // Trust no index entry: hash every file of the folder and replace whatever differs from the
  // manifest ("keep" files that exist are still left alone).
  bool VerifyAll = false;
  // With VerifyAll: what the verification this run goes on with confirmed before it was stopped
  // (its RunResult::Confirmed). A file that still has an entry's length and modification time
  // is judged by the entry's digest, not read again; every other file is hashed.
  std::shared_ptr<const ConfirmedFiles> Confirmed;
  // Bases (without a trailing "/") that also serve the release's files, tried in this order
  // before the API base: a file whose source cannot be reached, answers 404 or 5xx or sends
  // wrong bytes is asked of the next one (see fetchVerified). The manifest and its signature
  // always come from APIBase.
  std::vector<std::string> Mirrors;
  // The time a manifest's expiry is judged at; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Hold the client folder to what a Windows file system can store: a manifest with a path it
  // cannot hold (windowsNameProblem) or two paths that are one file there is refused like an
  // unsafe one, whatever the folder's own file system. On by default in the Windows build.
  bool WindowsNames = kWindowsFolders;
};

struct RunResult {
  std::string Version;       // the manifest's; empty when it could not be obtained or planned
  std::int64_t Updated = 0;  // files put in place (both passes); 1 for a self-update
  bool SelfUpdated = false;  // the launcher replaced its own executable: restart it
  // With VerifyAll, once the index was loaded (also beside a failure or a stop): the files this
  // verification has confirmed so far, with Options::Confirmed, for a run that goes on with it.
  // Null when the run ended before that.
  std::shared_ptr<const ConfirmedFiles> Confirmed;
};

inline constexpr std::int64_t kDiskReserve = 512ll << 20;
inline constexpr int kDefaultWorkers = 4;

// The launcher's file name on this platform.
std::string defaultExeName();

// The HTTP client of update runs: no overall time-out, 10 s to connect, keep-alive every 30 s,
// 20 s for an answer's headers, up to 8 idle connections, a 256 KiB receive buffer, the proxy
// from the environment.
HttpClient& patchHTTP();

// Brings Root up to date, blocking. One run at a time per client folder: a second waits.
// Returns the result also beside a failure; the failure is one of the engine's kinds or an
// unclassified one (transport, full disk, a local file that cannot be read, cancellation).
// A manifest that lists a path twice or one of the engine's working names (checkManifestPaths,
// folding case when the client folder's file system does, see foldsCase, or with WindowsNames),
// or, with WindowsNames, a path Windows cannot hold (windowsPathProblems) fails as
// ErrServerUnreachable before anything is downloaded or stored. Files the plan fails alone (see
// plan: an obstacle that cannot go, a name too long, two paths that reach one file) are each a
// warning; the other files are brought up to date, and the run then fails with the first of them
// (unclassified). Obstacles that can go are removed as their files are put in place.
[[nodiscard]] std::pair<RunResult, Status> Run(std::stop_token stop, const Options& options);

// One pass of Run.
[[nodiscard]] std::pair<RunResult, Status> run(std::stop_token stop, const Options& options);

// Puts `newExe` in the place of `exe`, keeping the old executable as "<exe>.old" (replacing an
// older one), so that the launcher's name never stands empty: the old file gets its second
// name first, then the new one is renamed over the first name in one step. A file system
// without hard links gets two renames instead (the old executable aside, then the new one in).
// On Windows, where a running program's file can be renamed but not replaced, always the two
// renames. Fails with ErrFileInUse when a step fails, leaving `exe` as it was.
[[nodiscard]] Status SwapExecutable(const std::string& exe, const std::string& newExe);

}  // namespace qor::patcher
