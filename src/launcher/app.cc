#include "launcher/app.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "endpoint/load.h"
#include "launcher/server_list.h"
#include "patcher/rate_limit.h"
#include "qor/build_settings.h"
#include "tunnel/tunnel.h"

namespace qor::launcher {
namespace {

// The banner's build kind: "dev" without a build label, else "release (<label>)".
std::string buildKind() {
  const std::string_view label = build::kBuildLabel;
  return label.empty() ? "dev" : "release (" + std::string(label) + ")";
}

}  // namespace

std::string absoluteFolder(const std::string& folder) {
  const std::filesystem::path given = fsPathOf(folder);
  if (!folder.empty() && given.is_absolute()) return folder;
  // Windows only: a path on the working drive ("\Jogos") or relative to another drive's folder
  // ("D:Jogos") is the system's to complete, not a name to join to the working folder.
  if (given.has_root_name() || given.has_root_directory()) {
    std::error_code error;
    const auto completed = std::filesystem::absolute(given, error);
    return error ? folder : utf8Of(completed);
  }
  std::error_code error;
  const auto current = std::filesystem::current_path(error);
  if (error) return folder;
  std::string path = utf8Of(current);
  // Only "." segments and doubled separators go: ".." stays for the system to resolve, as it
  // would have resolved the relative path (a symbolic link before it leads elsewhere).
  std::size_t at = 0;
  while (at <= folder.size()) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    const std::string_view segment = std::string_view(folder).substr(at, end - at);
    if (!segment.empty() && segment != ".") {
      if (!path.ends_with('/')) path += '/';
      path += segment;
    }
    at = end + 1;
  }
  return path;
}

App::App(std::string clientDir)
    : clientDir_(absoluteFolder(clientDir)),
      http_(HttpOptions{.totalTimeout = std::chrono::seconds(6)}),
      downloadLimit_(std::make_shared<patcher::RateLimit>()) {
  askQuit = [this] { return confirmQuit(); };
}

App::~App() {
  // Tasks and calls hold `this`: none may outlive the object. The game supervision is joined
  // by its own member.
  stop_.request_stop();
  std::unique_lock lock(workMu_);
  closed_ = true;
  workChanged_.wait(lock, [this] { return working_ == 0; });
}

void App::startup(shell::Shell& shell) {
  ctx_.store(&shell);
  Work work(*this);
  if (!work) return;
  logf("Qor Launcher %s, %s build", kVersion, buildKind());
  scrubServerINI();
}

App::Work::Work(App& app) : app_(app) {
  std::lock_guard lock(app_.workMu_);
  admitted_ = !app_.closed_;
  if (admitted_) ++app_.working_;
}

App::Work::~Work() {
  if (!admitted_) return;
  std::lock_guard lock(app_.workMu_);
  --app_.working_;
  // Notified under the lock: the waiter may end the App as soon as it has it.
  app_.workChanged_.notify_all();
}

bool App::runTask(std::function<void()> task) {
  auto work = std::make_unique<Work>(*this);
  if (!*work) return false;
  try {
    std::thread([work = std::move(work), task = std::move(task)] { task(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool App::settled() {
  std::lock_guard lock(workMu_);
  return working_ == 0 && !supervising_;
}

void App::logLine(const std::string& message) {
  if (shell::Shell* s = shell()) s->log(shell::Level::Info, message);
}

Result<endpoint::Endpoint> App::serverConfig() const {
  std::vector<Error> leftOut;
  auto loaded = endpoint::Load(build::kSealedEndpoint, joinPath(clientDir_, "QorLauncher.dev.json"),
                               &leftOut);
  // The details stay out of sight: the user can only fetch the launcher again.
  if (!loaded) return fail(std::string(endpoint::kInvalidConfigText));
  // One bad mirror costs only itself; the operator learns of it from the log, at the error
  // level so that a release build's log has it too. The lines name the mirror without its
  // credentials.
  shell::Shell* s = shell();
  if (!leftOut.empty() && s != nullptr) {
    // A development file edited over and over cannot fill the memory with its old mirrors.
    constexpr std::size_t kMaxMirrorsLogged = 64;
    std::lock_guard lock(leftOutMu_);
    for (const Error& mirror : leftOut) {
      const std::string& line = mirror.message();
      if (leftOutLogged_.size() >= kMaxMirrorsLogged) break;
      if (std::ranges::find(leftOutLogged_, line) != leftOutLogged_.end()) continue;
      leftOutLogged_.push_back(line);
      s->log(shell::Level::Error, line);
    }
  }
  return loaded;
}

bool App::gameBusy() {
  std::lock_guard lock(mu_);
  if (running_) return true;
  return game_ && game_->Active() > 0;
}

void App::closeGame() {
  std::shared_ptr<tunnel::Tunnel> relay;
  {
    std::lock_guard lock(mu_);
    relay = std::exchange(game_, nullptr);
  }
  if (relay) (void)relay->Close();
}

void App::emitGame(bool running) {
  bool tunnel = false;
  {
    std::lock_guard lock(mu_);
    tunnel = game_ != nullptr;
  }
  if (shell::Shell* s = shell()) s->emit("game:state", gameStateJson(running, tunnel));
}

}  // namespace qor::launcher
