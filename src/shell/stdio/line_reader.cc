/*
 * Cuts the port's byte stream into lines, refilling one fixed-size piece only when it is used up.
 * One read can therefore serve several lines, and one line can span several reads. Bytes after a
 * newline stay in the piece for the next call.
 */
#include "shell/stdio/line_reader.h"

#include <algorithm>

namespace qor::shell {
namespace {

constexpr std::size_t kPieceSize = 64 * 1024;

}  // namespace

LineReader::LineReader(StdioPort& port, std::size_t maxLine)
    : port_(port), maxLine_(maxLine), piece_(kPieceSize) {}

Result<std::optional<InputLine>> LineReader::next() {
  InputLine line;
  bool any = false;
  while (true) {
    if (pieceAt_ == pieceEnd_) {
      if (ended_) break;
      auto got = port_.read(piece_);
      if (!got) return fail(got.error());
      if (*got == 0) {
        // Remembered, so that after an unfinished last line the next call reports the end without
        // reading again.
        ended_ = true;
        break;
      }
      pieceAt_ = 0;
      pieceEnd_ = *got;
    }
    any = true;
    const auto begin = piece_.begin() + static_cast<std::ptrdiff_t>(pieceAt_);
    const auto end = piece_.begin() + static_cast<std::ptrdiff_t>(pieceEnd_);
    const auto newline = std::find(begin, end, '\n');
    if (!line.tooLong) {
      // One byte beyond the limit is kept, for a "\r" that the line end then takes off.
      const std::size_t room = maxLine_ + 1 - line.text.size();
      const std::size_t take = std::min(static_cast<std::size_t>(newline - begin), room);
      line.text.append(begin, begin + static_cast<std::ptrdiff_t>(take));
      if (static_cast<std::size_t>(newline - begin) > room) {
        line.tooLong = true;
        line.text.clear();
        line.text.shrink_to_fit();
      }
    }
    pieceAt_ = static_cast<std::size_t>(newline - piece_.begin());
    if (newline != end) {
      ++pieceAt_;
      break;
    }
  }
  if (!any) return std::nullopt;
  if (!line.tooLong && line.text.ends_with('\r')) line.text.pop_back();
  // With a limit of 4, "abcd\r" has lost its "\r" by now and passes, while "abcde" filled the
  // spare byte with text and is dropped here.
  if (line.text.size() > maxLine_) {
    line.tooLong = true;
    line.text.clear();
  }
  return line;
}

}  // namespace qor::shell
