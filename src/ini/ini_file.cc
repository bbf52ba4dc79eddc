#include "ini/ini_file.h"

#include <string>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "ini/unicode.h"

namespace qor::ini {

const Error kLineTooLong("line too long");

namespace {

// Splits at "\n" and drops the "\r" of each "\r\n" line end. Any other "\r" is text and stays,
// so that a document in the saved form comes back byte for byte. A final "\n" does not start a
// further, empty line. Returns nullopt when a line is longer than kMaxLineBytes.
std::optional<std::vector<std::string>> splitLines(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    const std::size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    const bool lineEndFound = newline != std::string_view::npos;
    content.remove_prefix(lineEndFound ? newline + 1 : content.size());
    if (lineEndFound && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

// A caller's text as part of one line: line breaks would split the entry when the file is
// read back, so they are dropped.
std::string withoutLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') result += c;
  }
  return result;
}

}  // namespace

std::optional<std::string_view> sectionName(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
  return trimSpace(trimmed.substr(1, trimmed.size() - 2));
}

std::optional<KeyLine> keyLine(std::string_view line) {
  if (sectionName(line)) return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyLine{trimSpace(line.substr(0, equals)), trimSpace(line.substr(equals + 1))};
}

IniFile::Location IniFile::find(std::string_view section, std::string_view key) const {
  Location location;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string_view line = lines_[i];
    if (const auto name = sectionName(line)) {
      // Only the first section of the wanted name is examined.
      if (location.sectionFound) break;
      if (equalFold(*name, section)) {
        location.sectionFound = true;
        location.insertIndex = i + 1;
      }
      continue;
    }
    if (!location.sectionFound) continue;
    if (!isBlank(line)) location.insertIndex = i + 1;
    const auto entry = keyLine(line);
    if (entry && equalFold(entry->key, key)) location.keyIndex = i;
  }
  return location;
}

std::string IniFile::Get(std::string_view section, std::string_view key,
                         std::string_view fallback) const {
  const Location location = find(section, key);
  if (!location.keyIndex) return std::string(fallback);
  return std::string(keyLine(lines_[*location.keyIndex])->value);
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string sectionText = withoutLineBreaks(section);
  const std::string keyText = withoutLineBreaks(key);
  std::string line = keyText + "=" + withoutLineBreaks(value);
  const Location location = find(sectionText, keyText);
  if (location.keyIndex) {
    lines_[*location.keyIndex] = std::move(line);
  } else if (location.sectionFound) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(location.insertIndex),
                  std::move(line));
  } else {
    lines_.push_back("[" + sectionText + "]");
    lines_.push_back(std::move(line));
  }
}

Status IniFile::Save() const {
  std::string content;
  for (const std::string& line : lines_) {
    // Saved lines end in "\r\n" and the "\r" counts towards the limit when the file is read
    // again: a longer line would make the file unreadable to the next load, so nothing is written.
    if (line.size() + 1 > kMaxLineBytes) return fail(errorf("%s: %w", path_, kLineTooLong));
    content += line;
    content += "\r\n";
  }
  if (lines_.empty()) content = "\r\n";
  return writeFileAtomic(path_, content, 0644);
}

Result<IniFile> loadINI(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    if (is(content.error(), kNotExist)) return IniFile(path);
    return fail(content.error());
  }
  auto lines = splitLines(*content);
  if (!lines) return fail(errorf("%s: %w", path, kLineTooLong));
  return IniFile(path, std::move(*lines));
}

}  // namespace qor::ini
