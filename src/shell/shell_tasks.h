// What every shell does the same way around the application, so that each shell keeps only its
// own wiring: the hooks run with their failures logged, each page call runs on a thread of its
// own after it was numbered in arrival order, and a dialog's answer is awaited.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/bridge_message.h"
#include "shell/shell.h"

namespace qor::shell {

// Shells outlive their run: the application keeps its reference (and may log through it from
// its own threads) for as long as the process lives. Holds `shell` until the process ends;
// a retired shell is inert and small.
void keepForever(std::shared_ptr<Shell> shell);

// Runs `work` on a thread of its own. When no thread can be had, logs "cannot run <what>: …"
// through `shell` and returns false.
bool runDetached(Shell& shell, std::string_view what, std::function<void()> work);

// app.startup(*shell) on a thread of its own; a failure is logged through the shell.
void runStartupHook(Application& app, std::shared_ptr<Shell> shell);

// app.beforeClose(), on the calling thread: true keeps the window open, as does a hook that
// failed (logged through `shell`).
bool askBeforeClose(Application& app, Shell& shell);

// app.shutdown(), on the calling thread, with a failure logged through `shell`.
void runShutdownHook(Application& app, Shell& shell);

// Where a shell delivers the answer of the page's call `id`; any thread.
using AnswerCall = std::function<void(std::int64_t id, const PageReply& reply)>;

// On the thread that receives the page's calls, in the page's order: numbers `call`
// (Application::arrive) and runs it on a thread of its own, which hands its reply to `answer`.
// When no thread can be had, `answer` gets the refusal at once, on this thread.
void startBridgeCall(Application& app, Shell& shell, BridgeCall call, AnswerCall answer);

// One answer that a worker waits for while the shell's own thread produces it (a dialog).
class PendingAnswer {
 public:
  // The first answer counts; later ones are ignored.
  void set(Result<std::string> answer);
  Result<std::string> wait();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Result<std::string>> answer_;
};

}  // namespace qor::shell
