#include <windows.h>

#include <csignal>

#include "stop_on_signal.h"

namespace qor::patch_tool {
namespace {

// The console calls its handlers without a context: the one StopOnSignal of the process.
std::atomic<StopOnSignal*> current{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  StopOnSignal* self = current.load();
  if (self == nullptr) return FALSE;
  // Ctrl+C is the interrupt; Ctrl+Break, a closed console, a logoff or a shutdown ask the
  // process to end, as SIGTERM does.
  self->deliver(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

StopOnSignal::StopOnSignal(std::stop_source source, std::function<void(int signal)> onRepeat)
    : source_(std::move(source)), onRepeat_(std::move(onRepeat)) {
  current = this;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopOnSignal::~StopOnSignal() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  current = nullptr;
}

void StopOnSignal::deliver(int signal) {
  int none = 0;
  if (!received_.compare_exchange_strong(none, signal) && onRepeat_) onRepeat_(signal);
  source_.request_stop();
}

}  // namespace qor::patch_tool
