/*
 * Stands in for a window: events are framed as text and posted to the loop, where the server
 * broadcasts them, and dialogs return their preset answers at once. Callers may be on different
 * threads, so the mutex guards the loop, server and logger pointers. A null loop marks the shell
 * as retired, and each operation checks for it.
 */
#include "shell/web/headless_shell.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/shell_tasks.h"
#include "shell/web/sse.h"

namespace qor::shell {
namespace {

const Error kWindowGone("the window has closed");

}  // namespace

HeadlessShell::HeadlessShell(Application& app, std::shared_ptr<Loop> loop, BridgeServer* server,
                             FileLogger* logger, HeadlessAnswers answers)
    : app_(app),
      answers_(std::move(answers)),
      loop_(std::move(loop)),
      server_(server),
      logger_(logger) {}

bool HeadlessShell::live() const {
  std::lock_guard lock(mu_);
  return loop_ != nullptr;
}

void HeadlessShell::log(Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  if (loop_ != nullptr && logger_ != nullptr) logger_->write(level, message);
}

// The chunk is built before locking to keep the lock short. The lock is held across the post, so
// retire() cannot slip in between the null check and the use of the server pointer.
void HeadlessShell::emit(std::string_view event, std::string_view payloadJson) {
  std::string chunk = sseEvent(event, payloadJson);
  std::lock_guard lock(mu_);
  if (loop_ == nullptr) return;
  loop_->post([server = server_, chunk = std::move(chunk)] { server->broadcast(chunk); });
}

Result<std::string> HeadlessShell::question(const QuestionDialog&) {
  if (!live()) return fail(kWindowGone);
  return answers_.question;
}

Result<std::string> HeadlessShell::chooseFolder(const FolderDialog&) {
  if (!live()) return fail(kWindowGone);
  return answers_.chosenFolder;
}

void HeadlessShell::minimise() { emit("shell:window", R"({"state":"minimized"})"); }

void HeadlessShell::unminimise() { emit("shell:window", R"({"state":"normal"})"); }

void HeadlessShell::show() { emit("shell:window", R"({"state":"normal"})"); }

void HeadlessShell::quit() {
  if (!live()) return;
  // Read before detaching, while still on the caller's thread, and carried along to stopLoop.
  const auto askedBy = BridgeServer::currentCall();
  // The hook may ask the user (a dialog that blocks): never on the loop, never on the caller.
  runDetached(*this, "the before-close hook", [self = shared_from_this(), askedBy] {
    // True means that the window stays, so nothing is posted.
    if (askBeforeClose(self->app_, *self)) return;
    std::lock_guard lock(self->mu_);
    // Checked again because the shell may have been retired while the hook ran.
    if (self->loop_ == nullptr) return;
    self->loop_->post([server = self->server_, askedBy] { server->stopLoop(askedBy); });
  });
}

void HeadlessShell::retire() {
  std::lock_guard lock(mu_);
  loop_.reset();
  server_ = nullptr;
  logger_ = nullptr;
}

}  // namespace qor::shell
