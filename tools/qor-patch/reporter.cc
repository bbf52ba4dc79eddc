/*
 * Routes the engine's progress to a bar on stderr, to stdout as JSON lines, or nowhere, by the
 * mode fixed at construction. Only bar mode creates `bar_`, so a null `bar_` tells the other
 * methods that there is no bar to work around.
 */
#include "reporter.h"

#include "common/console.h"
#include "outcome_json.h"
#include "patcher/plan.h"

namespace qor::patch_tool {

Reporter::Reporter(ProgressMode mode) : mode_(mode) {
  if (mode_ == ProgressMode::kBar) bar_ = std::make_unique<ProgressBar>(tool::Stream::kErr);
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
  auto write = [&line] { (void)tool::writeTo(tool::Stream::kErr, line + "\n"); };
  // With a bar, the write is handed to it, so that the line and the bar do not mix on stderr.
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
  // A closed stdout (see ignoreClosedReaders) must not stop the update itself.
  (void)tool::writeTo(tool::Stream::kOut, line + "\n");
}

}  // namespace qor::patch_tool
