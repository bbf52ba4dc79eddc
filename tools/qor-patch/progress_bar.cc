/*
 * Keeps one status line up to date from a ticker thread. Callers only store the latest record
 * through update; every 100 ms the ticker copies it, formats it with barText and rewrites the line
 * if the text changed. Two mutexes keep these apart: stateMu_ covers the record, drawMu_ the
 * terminal and the drawing state, so a slow terminal does not hold up update. finish stops the
 * ticker before it draws the last state.
 */
#include "progress_bar.h"

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>

#include "common/console.h"

namespace qor::patch_tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawSpacing = 100ms;

std::string printed(const char* format, auto... values) {
  char buffer[128];
  const int length = std::snprintf(buffer, sizeof buffer, format, values...);
  return std::string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

// "0:42", "12:05", "3:02:09"; "--:--" when unknown (below zero) or absurd.
std::string clockDuration(std::int64_t seconds) {
  // For example, 10929 seconds gives 3 hours, 182 % 60 = 2 minutes and 9 seconds, shown as
  // "3:02:09".
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const auto total = static_cast<long long>(seconds);
  const long long hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  if (hours > 0) return printed("%lld:%02lld:%02lld", hours, minutes, secs);
  return printed("%lld:%02lld", minutes, secs);
}

void writeQuietly(tool::Stream stream, std::string_view text) {
  // A progress display that cannot be written is not worth failing the update for.
  (void)tool::writeTo(stream, text);
}

}  // namespace

std::string humanBytes(std::int64_t bytes) {
  if (bytes < 1024) return printed("%" PRId64 " B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1048576 bytes start as 1024 KiB and become "1.0 MiB". The second condition stops at the last
  // unit, so larger values just grow in PiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return printed("%.1f %s", value, kUnits[unit]);
}

std::string barText(const patcher::Progress& progress) {
  std::string text = printed("%-12s %" PRId64 "/%" PRId64 " files", progress.Phase.c_str(),
                             progress.FilesDone, progress.Files);
  // Byte counts are left out while checking; speed and time left appear only while downloading.
  if (progress.Phase == "checking") return text;
  text += "  " + humanBytes(progress.BytesDone) + " / " + humanBytes(progress.Bytes);
  if (progress.Phase != "downloading") return text;

  const bool known = progress.BytesPerSecond > 0;
  text += known ? "  " + humanBytes(progress.BytesPerSecond) + "/s" : std::string("  --/s");
  return text + "  ETA " + clockDuration(progress.SecondsLeft);
}

// The ticker starts inside the constructor and uses the other members at once, so ticker_ must
// stay the last member declared.
ProgressBar::ProgressBar(tool::Stream stream)
    : stream_(stream),
      terminal_(tool::isTerminal(stream)),
      ticker_([this](std::stop_token stop) { tickUntil(std::move(stop)); }) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(const patcher::Progress& progress) {
  std::lock_guard lock(stateMu_);
  latest_ = progress;
}

// Holding drawMu_ throughout keeps a tick from drawing between the lines. writeLines must not call
// aside or finish, which lock the same mutex.
void ProgressBar::aside(const std::function<void()>& writeLines) {
  std::lock_guard lock(drawMu_);
  clearLine();
  writeLines();
}

void ProgressBar::finish() {
  ticker_.request_stop();
  // Join before taking drawMu_: the ticker needs that mutex to complete a tick, so the reverse
  // order could deadlock.
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(drawMu_);
  // An explicit finish is followed by the destructor's; the second call must not draw again.
  if (finished_) return;
  finished_ = true;
  draw();
  if (drawnWidth_ > 0) writeQuietly(stream_, "\n");
  drawnWidth_ = 0;
}

void ProgressBar::tickUntil(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The predicate is always false, so a wait ends only by timeout or by a stop request, which
  // wakes it early. The local mutex guards no data; the wait merely requires one.
  for (;;) {
    (void)wake.wait_for(lock, stop, kRedrawSpacing, [] { return false; });
    if (stop.stop_requested()) return;
    std::lock_guard drawing(drawMu_);
    draw();
  }
}

// Called with drawMu_ held.
void ProgressBar::draw() {
  std::optional<patcher::Progress> progress;
  {
    std::lock_guard lock(stateMu_);
    progress = latest_;
  }
  if (!progress) return;

  std::string text = barText(*progress);
  // Leave the last column free: writing into it makes some terminals wrap at once.
  if (const std::size_t width = terminal_ ? tool::terminalWidth(stream_) : 0; width > 1) {
    if (text.size() > width - 1) text.resize(width - 1);
  }
  // After aside the width is 0, so the bar is drawn again even when its text is unchanged.
  if (drawnWidth_ > 0 && text == drawnText_) return;
  drawnText_ = text;
  const std::size_t width = text.size();
  // Blanks wipe what a longer previous line left behind, without terminal escapes.
  if (width < drawnWidth_) text.append(drawnWidth_ - width, ' ');
  writeQuietly(stream_, "\r" + text);
  drawnWidth_ = width;
}

// Called with drawMu_ held.
void ProgressBar::clearLine() {
  if (drawnWidth_ == 0) return;
  writeQuietly(stream_, "\r" + std::string(drawnWidth_, ' ') + "\r");
  drawnWidth_ = 0;
}

}  // namespace qor::patch_tool
