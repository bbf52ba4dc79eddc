// The play button: a session, the relay, the server list pointed at it, the game started,
// and its supervision until it ends.

#include <chrono>
#include <thread>

#include "base/file_io.h"
#include "base/path.h"
#include "base/time.h"
#include "launcher/app.h"
#include "launcher/game_start.h"
#include "launcher/runner.h"
#include "launcher/server_list.h"
#include "patcher/paths.h"
#include "qor/build_settings.h"
#include "tunnel/tunnel.h"

namespace qor::launcher {
namespace {

// Shown to the player both when a kept tunnel refuses the new key and when a new tunnel fails to
// start; only the log line tells the two apart.
constexpr const char* kNoConnection = "Não foi possível preparar a conexão com o servidor.";

}  // namespace

Result<std::shared_ptr<tunnel::Tunnel>> openTunnel(const endpoint::Endpoint& endpoint,
                                                   const std::string& key,
                                                   std::function<void(const std::string&)> log) {
  tunnel::Config config;
  config.Host = endpoint.Host;
  config.LoginPort = endpoint.LoginPort;
  config.GamePort = endpoint.GamePort;
  config.Key = key;
  config.Logf = std::move(log);
  return tunnel::Tunnel::Start(std::move(config));
}

// Blocks until the game process ends. With a minimum of 10 s, a process gone after 2 s returns
// false and leaves the relay open, while one gone after 12 s has CloseAfter called with the idle
// time and returns true.
bool watchGame(tunnel::Tunnel& relay, const platform::WaitFunction& wait,
               std::chrono::nanoseconds idle, std::chrono::nanoseconds minimumRun) {
  const auto started = std::chrono::steady_clock::now();
  wait();
  if (std::chrono::steady_clock::now() - started < minimumRun) return false;
  relay.CloseAfter([] {}, idle);
  return true;
}

// A kept tunnel takes the key of the new session instead of being replaced. `newlyOpened` tells
// Play whether a failed start may close the tunnel: a kept one must survive it.
Result<App::PlayTunnel> App::playTunnel(const std::shared_ptr<tunnel::Tunnel>& kept,
                                        const std::string& key) {
  if (kept) {
    if (auto accepted = kept->SetKey(key); !accepted) {
      logf("tunnel key refused");
      return fail(std::string(kNoConnection));
    }
    return PlayTunnel{kept, false};
  }
  auto endpoint = serverConfig();
  if (!endpoint) return fail(endpoint.error());
  auto opened = openTunnel(*endpoint, key, [this](const std::string& line) { logLine(line); });
  if (!opened) {
    logf("tunnel start failed");
    return fail(std::string(kNoConnection));
  }
  return PlayTunnel{*opened, true};
}

Result<PlayResult> App::Play() {
  const std::string exeName = gameExe();
  const std::string exePath = joinPath(clientDir_, exeName);
  if (!statPath(exePath)) return fail(format("%s não encontrado", exeName));

  std::shared_ptr<tunnel::Tunnel> kept;
  {
    std::lock_guard lock(mu_);
    // Tested and set under one lock, so of two calls at the same time only one gets past here.
    if (running_) return fail(std::string("O jogo já está aberto."));
    running_ = true;
    // superviseGame drops game_ after a long run and leaves it after a short one, whose relay is
    // then used again here.
    kept = game_;
  }
  std::shared_ptr<tunnel::Tunnel> opened;
  // Every way out before the game runs: a relay opened here is closed, the start is over.
  auto abandon = [&]() {
    if (opened) (void)opened->Close();
    std::lock_guard lock(mu_);
    running_ = false;
  };

  auto session = newSession();
  if (!session) {
    logf("launcher session failed");
    abandon();
    return fail(session.error());
  }
  // A ban is an answer, not an error: the caller gets a successful result with `banned` set and
  // the text to show.
  if (session->ban) {
    logf("launcher session refused: machine banned");
    abandon();
    return PlayResult{true, banMessage(session->ban->until, session->ban->reason, localOffsetAt)};
  }

  auto relay = playTunnel(kept, session->key);
  if (!relay) {
    abandon();
    return fail(relay.error());
  }
  if (relay->newlyOpened) opened = relay->tunnel;

  // The file needs the relay's login port, so the relay has to be open before this step.
  if (auto written = writeServerINI(joinPath(clientDir_, "Server.ini"), relay->tunnel->LoginPort());
      !written) {
    abandon();
    return fail(errorf("falha ao iniciar o jogo: %w", written.error()));
  }
  // A game started now would outlive a launcher that is already closing.
  if (stop_.stop_requested()) {
    abandon();
    return fail(std::string("O launcher está sendo fechado."));
  }
  auto wait = startGame(exePath, build::kLaunchToken, clientDir_,
                        loadRunner(patcher::stateDir(clientDir_)));
  if (!wait) {
    abandon();
    return fail(errorf("falha ao iniciar o jogo: %w", wait.error()));
  }

  {
    // Stored only once the game has started, so a failed start leaves game_ as it was. From here
    // on superviseGame, not abandon(), turns running_ off.
    std::lock_guard lock(mu_);
    game_ = relay->tunnel;
  }
  // Sent before the supervising thread exists, so that thread's emitGame(false) cannot overtake
  // it.
  emitGame(true);
  if (shell::Shell* s = shell()) s->minimise();
  supervise(relay->tunnel, std::move(*wait));
  return PlayResult{};
}

void App::supervise(std::shared_ptr<tunnel::Tunnel> relay, platform::WaitFunction wait) {
  std::lock_guard lock(supervisorMu_);
  // The game before has ended (this play found `running_` off): its supervision is at most
  // finishing its last steps, none of which takes supervisorMu_.
  if (supervisor_.joinable()) supervisor_.join();
  {
    std::lock_guard work(workMu_);
    supervising_ = true;
  }
  auto finished = [this] {
    std::lock_guard work(workMu_);
    supervising_ = false;
    workChanged_.notify_all();
  };
  try {
    supervisor_ = std::jthread([this, finished, relay = std::move(relay), wait = std::move(wait)] {
      superviseGame(relay, wait);
      finished();
    });
  } catch (...) {
    // The thread's body never runs in this case, so the flag it would have cleared is cleared
    // here.
    finished();
    throw;
  }
}

// True means that no supervising thread is left. A join has no time limit, so the deadline is
// spent waiting for supervising_ to clear; the join after it is short, because finished() is the
// last step of the thread.
bool App::joinSupervision(std::chrono::steady_clock::time_point deadline) {
  {
    // The game still runs: it goes on without the launcher, and its supervision with it.
    std::lock_guard lock(mu_);
    if (running_) return false;
  }
  {
    std::unique_lock lock(workMu_);
    if (!workChanged_.wait_until(lock, deadline, [this] { return !supervising_; })) return false;
  }
  std::lock_guard lock(supervisorMu_);
  if (supervisor_.joinable()) supervisor_.join();
  return true;
}

void App::superviseGame(const std::shared_ptr<tunnel::Tunnel>& relay,
                        const platform::WaitFunction& wait) {
  const bool longRun = watchGame(*relay, wait, gameIdle, gameMinimumRun);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // Both members change under one lock, so the next Play cannot see the game as ended and still
    // pick up a relay that is about to close. The comparison keeps a different tunnel from being
    // dropped.
    if (longRun && game_ == relay) game_.reset();
  }
  if (longRun) {
    if (shell::Shell* s = shell()) {
      s->unminimise();
      s->show();
    }
  } else {
    logf("game process ended within %v; tunnel kept open until the launcher closes",
         gameMinimumRun);
  }
  emitGame(false);
}

}  // namespace qor::launcher
