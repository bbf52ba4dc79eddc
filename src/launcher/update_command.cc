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

UpdateResult App::StartUpdate() { return runUpdate(false); }

UpdateResult App::VerifyFiles() { return runUpdate(true); }

UpdateResult App::runUpdate(bool verifyAll) {
  if (gameBusy()) return UpdateResult{.error = "game running", .code = "locked"};
  auto endpoint = serverConfig();
  if (!endpoint) return UpdateResult{.error = endpoint.error().message(), .code = "offline"};

  patcher::Options options;
  options.APIBase = endpoint->APIBase;
  // Files may come from the operator's mirrors; the manifest still comes from APIBase alone.
  options.Mirrors = endpoint->Mirrors;
  options.Root = clientDir_;
  options.HTTP = &patcher::patchHTTP();
  options.Workers = patcher::kDefaultWorkers;
  options.FreeBytes = platform::freeDiskBytes;
  // Only the key built in: nothing the player or a server controls may change it.
  options.ReleaseKey = build::kReleaseKey;
  // The stored limit, which SaveSettings changes for the runs under way as well.
  downloadLimit_->setRate(downloadLimitBytes(loadDownloadLimit(patcher::stateDir(clientDir_))));
  options.Limit = downloadLimit_;
  options.VerifyAll = verifyAll;
  options.OnProgress = [this](const patcher::Progress& progress) {
    if (shell::Shell* s = shell()) s->emit("patch:progress", toJson(progress));
  };
  UpdateRun run(*this);
  auto [result, status] = patcher::Run(run.token(), options);
  if (!status && run.canceledByPlayer()) {
    return UpdateResult{.updated = result.Updated, .error = "canceled", .code = "canceled"};
  }
  if (!status) {
    return UpdateResult{.updated = result.Updated,
                        .error = status.error().message(),
                        .code = patcher::failureCode(status.error())};
  }
  if (!result.SelfUpdated) return UpdateResult{.ok = true, .updated = result.Updated};

  const std::string launcher = joinPath(clientDir_, patcher::defaultExeName());
  if (auto started = handOver(launcher, clientDir_); !started) {
    return UpdateResult{.error = started.error().message(), .code = "other"};
  }
  return UpdateResult{.ok = true, .updated = result.Updated, .restarting = true};
}

void App::CancelUpdate() {
  std::lock_guard lock(updatesMu_);
  for (std::stop_source& update : updates_) update.request_stop();
}

App::UpdateRun::UpdateRun(App& app)
    : app_(app), onShutdown_(app.stop_.get_token(), [this] { stop_.request_stop(); }) {
  std::lock_guard lock(app_.updatesMu_);
  app_.updates_.push_back(stop_);
}

App::UpdateRun::~UpdateRun() {
  std::lock_guard lock(app_.updatesMu_);
  std::erase(app_.updates_, stop_);
}

bool App::UpdateRun::canceledByPlayer() const {
  return stop_.stop_requested() && !app_.stop_.stop_requested();
}

qor::Status App::handOver(const std::string& program, const std::string& workingDir) {
  if (auto started = platform::spawnDetached(program, {"--after-update"}, workingDir); !started) {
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
