// The play button: a session, the relay, the server list pointed at it, the game started,
// and its supervision until it ends.
#include <sys/stat.h>

#include <chrono>
#include <thread>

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

bool watchGame(tunnel::Tunnel& relay, const platform::WaitFunction& wait,
               std::chrono::nanoseconds idle, std::chrono::nanoseconds minimumRun) {
  const auto started = std::chrono::steady_clock::now();
  wait();
  if (std::chrono::steady_clock::now() - started < minimumRun) return false;
  relay.CloseAfter([] {}, idle);
  return true;
}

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
  struct stat info {};
  if (::stat(exePath.c_str(), &info) != 0) return fail(format("%s não encontrado", exeName));

  std::shared_ptr<tunnel::Tunnel> kept;
  {
    std::lock_guard lock(mu_);
    if (running_) return fail(std::string("O jogo já está aberto."));
    running_ = true;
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

  if (auto written = writeServerINI(joinPath(clientDir_, "Server.ini"), relay->tunnel->LoginPort());
      !written) {
    abandon();
    return fail(errorf("falha ao iniciar o jogo: %w", written.error()));
  }
  auto wait = startGame(exePath, build::kLaunchToken, clientDir_,
                        loadRunner(patcher::stateDir(clientDir_)));
  if (!wait) {
    abandon();
    return fail(errorf("falha ao iniciar o jogo: %w", wait.error()));
  }

  {
    std::lock_guard lock(mu_);
    game_ = relay->tunnel;
  }
  emitGame(true);
  if (shell::Shell* s = shell()) s->minimise();
  std::lock_guard lock(supervisorsMu_);
  supervisors_.emplace_back(
      [this, tunnel = relay->tunnel, wait = std::move(*wait)] { superviseGame(tunnel, wait); });
  return PlayResult{};
}

void App::superviseGame(const std::shared_ptr<tunnel::Tunnel>& relay,
                        const platform::WaitFunction& wait) {
  const bool longRun = watchGame(*relay, wait, gameIdle, gameMinimumRun);
  {
    std::lock_guard lock(mu_);
    running_ = false;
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
