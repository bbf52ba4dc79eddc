// The window over its life: minimise, open the folder, the close question that protects a
// running game, the programmatic quit, shutdown and second launches.
#include "launcher/app.h"
#include "platform/platform.h"

namespace qor::launcher {

void App::Minimize() {
  if (shell::Shell* s = shell()) s->minimise();
}

void App::Close() {
  if (shell::Shell* s = shell()) s->quit();
}

void App::OpenClientFolder() { platform::openFolder(clientDir_); }

void App::quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  if (shell::Shell* s = shell()) s->quit();
}

bool App::beforeClose() {
  const bool keepOpen = preventClose();
  if (!keepOpen) closing();
  return keepOpen;
}

void App::closing() {
  std::call_once(closingOnce_, [this] {
    if (onClosing) onClosing();
  });
}

bool App::preventClose() {
  {
    std::lock_guard lock(mu_);
    if (quitting_) return false;
  }
  if (!gameBusy()) return false;
  if (!askQuit || !askQuit()) return true;
  std::lock_guard lock(mu_);
  quitting_ = true;
  return false;
}

bool App::confirmQuit() {
  shell::Shell* s = shell();
  if (!s) return false;
  auto answer = s->question(shell::QuestionDialog{
      .title = "Veyl Online",
      .message = "Fechar o launcher desconecta o jogo. Fechar mesmo assim?",
      .buttons = {"Sim", "Não"},
      .defaultButton = "No",
      .cancelButton = "No",
  });
  if (!answer) return false;
  return *answer == "Sim" || *answer == "Yes";
}

void App::shutdown() {
  {
    std::lock_guard lock(workMu_);
    closed_ = true;
  }
  closing();
  // Update runs end with the application: they save their index on the way out, and their
  // partial files stay for the next run. That takes a moment, which the wait below gives them.
  stop_.request_stop();
  closeGame();
  const auto deadline = std::chrono::steady_clock::now() + shutdownLimit;
  {
    std::unique_lock lock(workMu_);
    workChanged_.wait_until(lock, deadline, [this] { return working_ == 0; });
  }
  // A play that ended during the wait may have left a relay.
  closeGame();
  (void)joinSupervision(deadline);
}

void App::onSecondInstance(const std::vector<std::string>&, const std::string&) {
  if (shell::Shell* s = shell()) {
    s->unminimise();
    s->show();
  }
}

}  // namespace qor::launcher
