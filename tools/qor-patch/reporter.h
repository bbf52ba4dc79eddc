// Where qor-patch shows progress and notices: a bar on stderr, JSON lines on stdout, or nothing.
#pragma once

#include <memory>
#include <string>

#include "command_line.h"
#include "patcher/update.h"
#include "progress_bar.h"

namespace qor::patch_tool {

class Reporter {
 public:
  explicit Reporter(ProgressMode mode);

  // One progress record of the engine; never called twice at once.
  void progress(const patcher::Progress& progress);
  // A line for the user on stderr, kept clear of the bar.
  void notice(const std::string& line);
  // A line of the engine about a manifest entry it left out, with its time prefix, on stderr.
  void warning(const std::string& line);
  // Ends the bar's line, leaving its last state visible. Before the outcome line is printed.
  void finish();

 private:
  ProgressMode mode_;
  std::unique_ptr<ProgressBar> bar_;
};

// Writes `line` and a newline to stdout with one write, so lines never mix.
void printLine(const std::string& line);

}  // namespace qor::patch_tool
