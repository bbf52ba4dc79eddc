/*
 * Runs the application's hooks and page calls for a shell and keeps their failures from reaching
 * it. Start-up and bridge calls go through one helper that detaches a thread, while the close and
 * shutdown hooks run on the caller's thread. A separate one-shot answer, guarded by a mutex, lets
 * a worker block until another thread supplies its result.
 */
#include "shell/shell_tasks.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"

namespace qor::shell {

void keepForever(std::shared_ptr<Shell> shell) {
  static std::mutex mu;
  // Allocated and never deleted, so static destruction at exit cannot destroy the shells while
  // detached threads still run.
  static auto* retired = new std::vector<std::shared_ptr<Shell>>();
  std::lock_guard lock(mu);
  retired->push_back(std::move(shell));
}

bool runDetached(Shell& shell, std::string_view what, std::function<void()> work) {
  try {
    // The catch below covers only starting the thread; an exception escaping `work` itself would
    // call std::terminate.
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error& e) {
    shell.log(Level::Error, format("cannot run %s: %s", what, e.what()));
    return false;
  }
}

void runStartupHook(Application& app, std::shared_ptr<Shell> shell) {
  Shell& log = *shell;
  runDetached(log, "the start-up hook", [&app, shell = std::move(shell)] {
    try {
      app.startup(*shell);
    } catch (const std::exception& e) {
      shell->log(Level::Error, format("start-up hook failed: %s", e.what()));
    } catch (...) {
      shell->log(Level::Error, "start-up hook failed");
    }
  });
}

bool askBeforeClose(Application& app, Shell& shell) {
  try {
    return app.beforeClose();
  } catch (const std::exception& e) {
    shell.log(Level::Error, format("before-close hook failed: %s", e.what()));
  } catch (...) {
    shell.log(Level::Error, "before-close hook failed");
  }
  return true;
}

void runShutdownHook(Application& app, Shell& shell) {
  try {
    app.shutdown();
  } catch (const std::exception& e) {
    shell.log(Level::Error, format("shutdown hook failed: %s", e.what()));
  } catch (...) {
    shell.log(Level::Error, "shutdown hook failed");
  }
}

void startBridgeCall(Application& app, Shell& shell, BridgeCall call, AnswerCall answer) {
  // Copied first, because the capture below moves `call` away and a refusal still needs its id.
  const std::int64_t id = call.id;
  // Here calls arrive in the page's order; their threads may start in any other.
  const std::uint64_t arrival = app.arrive();
  // The answer is shared, so that it is still there to refuse the call when no thread starts.
  auto deliver = std::make_shared<AnswerCall>(std::move(answer));
  const bool started =
      runDetached(shell, "a bridge call", [&app, call = std::move(call), arrival, deliver] {
        (*deliver)(call.id, runBridgeCall(app, call, arrival));
      });
  if (!started) (*deliver)(id, {false, "the launcher cannot take more calls right now"});
}

void PendingAnswer::set(Result<std::string> answer) {
  std::lock_guard lock(mu_);
  if (answer_) return;
  answer_ = std::move(answer);
  // Notified under the lock, so a waiter cannot return and destroy this object before the notify
  // is done.
  ready_.notify_all();
}

Result<std::string> PendingAnswer::wait() {
  std::unique_lock lock(mu_);
  // An answer set earlier returns at once; otherwise this blocks without a time limit.
  ready_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

}  // namespace qor::shell
