// The line-preserving INI document used for every settings file of the game client.
//
// The document is the file's path and its lines, nothing more: there is no parsed tree.
// Each lookup scans the lines from the top and decides anew which line is a section header
// and which a key line, so every line the launcher does not change (comments, blank lines,
// foreign sections, odd spacing, text in a single-byte code page) is written back exactly
// as it was, in its place; only line ends become "\r\n". A "\r" that does not end a line is
// ordinary text, kept where it is.
//
// Line kinds:
//  - section header: after trimming white space, begins with "[" and ends with "]"; the name
//    is the trimmed text between the brackets ("[]" names the empty section). Anything after
//    the closing bracket, a comment included, makes it an ordinary line.
//  - key line: any other line holding "="; key and value are the trimmed texts before and
//    after the first "=", so a value may itself hold "=".
//  - anything else is kept and ignored. There is no comment syntax: ";K=1" has the key ";K".
// Section names and keys match without regard to case (see unicode.h). A key line above the
// first header belongs to no section and is never found.
//
// A document is a plain value for one caller: load, a few Get/Set calls, at most one Save.
// It is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qor::ini {

// The kind of a load failure caused by a line of 65,536 bytes or more (counted without its
// "\n"). The error reads "<path>: line too long".
extern const Error kLineTooLong;

// The longest line, in bytes without its "\n", that a document can be loaded with.
inline constexpr std::size_t kMaxLineBytes = 65535;

// The name of the section a header line opens, or nullopt when `line` is not a header.
// The view points into `line`.
[[nodiscard]] std::optional<std::string_view> sectionName(std::string_view line);

// The trimmed key and value of a key line; views into the line.
struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// The key and value of `line`, or nullopt for a section header or a line without "=".
[[nodiscard]] std::optional<KeyLine> keyLine(std::string_view line);

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::string path, std::vector<std::string> lines = {})
      : path_(std::move(path)), lines_(std::move(lines)) {}

  // Where Save writes.
  const std::string& path() const { return path_; }

  // The lines in file order, each without its line end. Callers may filter or edit them
  // directly; a line must not hold "\n" (it would come back as two lines).
  std::vector<std::string>& lines() { return lines_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // The trimmed value of `key` in the first section named `section`, or `fallback` when the
  // section or the key is absent. A key with nothing after "=" gives "", not the fallback.
  // When the key occurs more than once in that section the last one counts.
  [[nodiscard]] std::string Get(std::string_view section, std::string_view key,
                                std::string_view fallback) const;

  // Sets `key` in the first section named `section` to `value`, in memory only. The new line
  // is key "=" value with no blanks. It replaces the key's line (the last one, if repeated);
  // a missing key goes just after the section's last non-blank line (after the header when
  // the section has none); a missing section is appended at the end with its key. Line
  // breaks in `section`, `key` and `value` are dropped so that one call writes one entry.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // Writes the lines to path(), each followed by "\r\n" (an empty document is a lone
  // "\r\n"), with mode 0644. The file is replaced through a temporary file in the same
  // folder and a rename, so a crash leaves the old or the new content, never a mix; a
  // failed save removes its temporary file. A write error is returned unchanged. A line of
  // kMaxLineBytes or more (it would not load again once its "\r" is added) fails the save
  // with kLineTooLong, and the file is left as it was.
  [[nodiscard]] Status Save() const;

 private:
  // Where `key` of the first section named `section` is, and where it would be inserted.
  struct Location {
    std::optional<std::size_t> keyIndex;
    std::size_t insertIndex = 0;  // meaningful only when sectionFound
    bool sectionFound = false;
  };
  Location find(std::string_view section, std::string_view key) const;

  std::string path_;
  std::vector<std::string> lines_;
};

// Loads the document at `path`. A missing file or folder gives an empty document with that
// path (Save creates the file). Lines are split at "\n"; the "\r" of a "\r\n" line end is
// removed and nothing else is changed (a further "\r" before it, or one at the very end of
// the file, stays in its line). Fails with kLineTooLong for a line longer than
// kMaxLineBytes, and with the read error for any other failure to read (a folder, no
// permission, a file larger than 64 MiB).
[[nodiscard]] Result<IniFile> loadINI(const std::string& path);

}  // namespace qor::ini
