// A one-line progress display on a terminal: phase, files, bytes, and the engine's speed and
// time left (so that the bar and the JSON lines agree), redrawn in place ten times a second; the
// last state stays visible when it finishes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/console.h"
#include "patcher/update.h"

namespace qor::patch_tool {

// Bytes in binary units with one decimal: "512 B", "1.5 KiB", "20.0 MiB", "3.2 GiB".
std::string humanBytes(std::int64_t bytes);

// The bar's text for one record, without the carriage return: "--/s" and "ETA --:--" while the
// engine does not know the speed or the time left.
std::string barText(const patcher::Progress& progress);

class ProgressBar {
 public:
  // Draws on `stream` (standard error). On a terminal the line is cut to the terminal's width.
  explicit ProgressBar(tool::Stream stream);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Takes the latest record; any thread. Only copies it, so it never waits on the terminal.
  void update(const patcher::Progress& progress);
  // Clears the bar's line and calls `writeLines`, which writes whole lines to the same stream;
  // the bar is drawn again below them at the next tick.
  void aside(const std::function<void()>& writeLines);
  // Draws the last record once more and ends the line; no drawing afterwards.
  void finish();

 private:
  void tickUntil(std::stop_token stop);
  void draw();
  void clearLine();

  const tool::Stream stream_;
  const bool terminal_;

  std::mutex stateMu_;  // guards latest_
  std::optional<patcher::Progress> latest_;

  std::mutex drawMu_;           // guards the drawing below and every write to stream_
  std::string drawnText_;       // the bar as last written, to skip identical redraws
  std::size_t drawnWidth_ = 0;  // characters of the bar on screen; 0 when none
  bool finished_ = false;

  std::jthread ticker_;
};

}  // namespace qor::patch_tool
