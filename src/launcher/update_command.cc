// The page's update command: one run of the update engine, its progress forwarded to the page,
// its failure turned into a short code, and the restart after the launcher replaced itself.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/path.h"
#include "launcher/app.h"
#include "launcher/download_limit.h"
#include "patcher/errors.h"
#include "patcher/paths.h"
#include "patcher/rate_limit.h"
#include "patcher/update.h"
#include "platform/platform.h"
#include "qor/build_settings.h"

namespace qor::launcher {

UpdateResult App::StartUpdate(std::uint64_t arrival) { return runUpdate(false, arrival); }

UpdateResult App::VerifyFiles(std::uint64_t arrival) { return runUpdate(true, arrival); }

namespace {

// The file counts of the reports, going on from the files earlier runs (or this run's first
// pass) put in place: a paused run at 4 of 14 goes on at 4 of 14, not at 0 of 10. Called for
// every report, never two at once.
class FileCounts {
 public:
  explicit FileCounts(std::int64_t before) : before_(before), done_(before) {}

  patcher::Progress carriedOn(patcher::Progress progress) {
    if (progress.Phase == "checking") {
      // A second pass after one that put files in place: they are done before it.
      if (downloading_) before_ = done_;
      downloading_ = false;
      return progress;
    }
    // The launcher's own file is a count of its own, and a run with nothing to do has none.
    if (progress.SelfUpdate || progress.Files == 0) return progress;
    progress.Files += before_;
    progress.FilesDone += before_;
    done_ = progress.FilesDone;
    downloading_ = true;
    return progress;
  }

  // The files put in place by the runs so far.
  std::int64_t done() const { return done_; }

 private:
  std::int64_t before_;
  std::int64_t done_;
  bool downloading_ = false;
};

}  // namespace

UpdateResult App::runUpdate(bool verifyAll, std::uint64_t arrival) {
  // Registered before anything else: a pause that arrives while the run is still starting
  // must find it.
  UpdateRun run(*this, arrival == 0 ? arrive() : arrival);
  if (gameBusy()) return UpdateResult{.error = "game running", .code = "locked"};
  auto endpoint = serverConfig();
  if (!endpoint) return UpdateResult{.error = endpoint.error().message(), .code = "offline"};

  Unfinished from;
  {
    std::lock_guard lock(updatesMu_);
    from = unfinished_;
  }
  // A paused verification goes on as one: otherwise a damaged file that kept its length and
  // time would stay damaged.
  const bool verifying = verifyAll || from.verifying;

  patcher::Options options;
  options.APIBase = endpoint->APIBase;
  // Files may come from the operator's mirrors; the manifest still comes from APIBase alone.
  options.Mirrors = endpoint->Mirrors;
  options.Root = clientDir_;
  options.ExeName = platform::launcherFileName();
  options.HTTP = &patcher::patchHTTP();
  options.Workers = patcher::kDefaultWorkers;
  options.FreeBytes = platform::freeDiskBytes;
  // Only the key built in: nothing the player or a server controls may change it.
  options.ReleaseKey = build::kReleaseKey;
  // The stored limit, which SaveSettings changes for the runs under way as well.
  downloadLimit_->setRate(downloadLimitBytes(loadDownloadLimit(patcher::stateDir(clientDir_))));
  options.Limit = downloadLimit_;
  options.VerifyAll = verifying;
  if (verifying && from.verifying) options.Confirmed = from.confirmed;
  FileCounts counts(from.filesDone);
  options.OnProgress = [this, &counts](const patcher::Progress& progress) {
    const patcher::Progress shown = counts.carriedOn(progress);
    if (shell::Shell* s = shell()) s->emit("patch:progress", toJson(shown));
  };
  std::pair<patcher::RunResult, qor::Status> outcome{patcher::RunResult{}, {}};
  if (run.canceledByPlayer()) {
    outcome.second = fail(kCanceled);
  } else {
    outcome = patcher::Run(run.token(), options);
  }
  auto& [result, status] = outcome;
  {
    std::lock_guard lock(updatesMu_);
    if (status) {
      unfinished_ = Unfinished{};
    } else {
      unfinished_.filesDone = counts.done();
      if (verifying) {
        unfinished_.verifying = true;
        if (result.Confirmed) unfinished_.confirmed = result.Confirmed;
      }
    }
  }
  if (!status && run.canceledByPlayer()) {
    return UpdateResult{.updated = result.Updated, .error = "canceled", .code = "canceled"};
  }
  if (!status) {
    return UpdateResult{.updated = result.Updated,
                        .error = status.error().message(),
                        .code = patcher::failureCode(status.error())};
  }
  if (!result.SelfUpdated) return UpdateResult{.ok = true, .updated = result.Updated};

  const std::string launcher = joinPath(clientDir_, platform::launcherFileName());
  if (auto started = handOver(launcher, clientDir_); !started) {
    return UpdateResult{.error = started.error().message(), .code = "other"};
  }
  return UpdateResult{.ok = true, .updated = result.Updated, .restarting = true};
}

void App::CancelUpdate(std::uint64_t arrival) {
  if (arrival == 0) arrival = arrive();
  std::lock_guard lock(updatesMu_);
  canceledBefore_ = std::max(canceledBefore_, arrival);
  for (RunningUpdate& update : updates_) {
    if (update.arrival < arrival) update.stop.request_stop();
  }
}

App::UpdateRun::UpdateRun(App& app, std::uint64_t arrival)
    : app_(app), onShutdown_(app.stop_.get_token(), [this] { stop_.request_stop(); }) {
  std::lock_guard lock(app_.updatesMu_);
  if (arrival < app_.canceledBefore_) stop_.request_stop();
  app_.updates_.push_back(RunningUpdate{arrival, stop_});
}

App::UpdateRun::~UpdateRun() {
  std::lock_guard lock(app_.updatesMu_);
  std::erase_if(app_.updates_,
                [this](const RunningUpdate& update) { return update.stop == stop_; });
}

bool App::UpdateRun::canceledByPlayer() const {
  return stop_.stop_requested() && !app_.stop_.stop_requested();
}

qor::Status App::handOver(const std::string& program, const std::string& workingDir) {
  std::vector<std::string> args = {"--after-update"};
  args.insert(args.end(), successorArgs.begin(), successorArgs.end());
  if (auto started = platform::spawnDetached(program, args, workingDir); !started) {
    return started;
  }
  // Shutdown cuts the pause short; a quit then finds the window gone and does nothing.
  (void)runTask([this] {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, stop_.get_token(), std::chrono::milliseconds(300), [] { return false; });
    lock.unlock();
    quit();
  });
  return {};
}

}  // namespace qor::launcher
