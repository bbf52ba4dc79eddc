#include "reporter.h"

#include <unistd.h>

#include "base/file.h"
#include "outcome_json.h"
#include "patcher/plan.h"

namespace qor::patch_tool {

Reporter::Reporter(ProgressMode mode) : mode_(mode) {
  if (mode_ == ProgressMode::kBar) bar_ = std::make_unique<ProgressBar>(STDERR_FILENO);
}

void Reporter::progress(const patcher::Progress& progress) {
  switch (mode_) {
    case ProgressMode::kBar:
      bar_->update(progress);
      break;
    case ProgressMode::kJson:
      printLine(progressJson(progress));
      break;
    case ProgressMode::kNone:
      break;
  }
}

void Reporter::notice(const std::string& line) {
  auto write = [&line] { (void)writeAll(STDERR_FILENO, line + "\n"); };
  bar_ ? bar_->aside(write) : write();
}

void Reporter::warning(const std::string& line) {
  auto write = [&line] { patcher::warnToStderr(line); };
  bar_ ? bar_->aside(write) : write();
}

void Reporter::finish() {
  if (bar_) bar_->finish();
}

void printLine(const std::string& line) {
  // A closed stdout (SIGPIPE is ignored) must not stop the update itself.
  (void)writeAll(STDOUT_FILENO, line + "\n");
}

}  // namespace qor::patch_tool
