// The INI document: a file in the form Save writes (every line ended by "\r\n") loads and saves
// back to the same bytes, whatever the lines hold; any file at all loads into lines that a save
// and a second load keep unchanged; a value set in any document is the value read back, before
// and after a save.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "fuzz_support.h"
#include "ini/ini_file.h"
#include "ini/unicode.h"

namespace {

using qor::fuzz::check;

// A save fails only for a line too long to be loaded again.
bool saveSucceeds(const qor::ini::IniFile& document) {
  auto status = document.Save();
  if (status) return true;
  check(qor::is(status.error(), qor::ini::kLineTooLong), "a save failed for another reason",
        status.error().message());
  return false;
}

// The input's lines ("\n"-separated, a final "\n" starting no further line) each ended by "\r\n":
// the form Save writes. A line may hold anything else, a "\r" at its end included.
std::string savedForm(std::string_view input) {
  if (input.empty()) return "\r\n";  // Save's form of an empty document
  std::string out;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    out += input.substr(0, newline);
    out += "\r\n";
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
  }
  return out;
}

// Loads `content` from a file, saves it, and returns what was saved; nothing when the load fails.
std::optional<std::string> loadAndSave(const std::string& name, std::string_view content,
                                       std::vector<std::string>* lines = nullptr) {
  auto& scratch = qor::fuzz::Scratch::instance();
  auto document = qor::ini::loadINI(scratch.write(name, content));
  if (!document) {
    check(qor::is(document.error(), qor::ini::kLineTooLong), "a load failed for another reason",
          document.error().message());
    return std::nullopt;
  }
  if (lines) *lines = document->lines();
  if (!saveSucceeds(*document)) return std::nullopt;
  auto text = qor::readFile(document->path());
  check(text.has_value(), "the saved file cannot be read");
  return *text;
}

// A section or key name the launcher could write: letters, digits and "_" of `text`.
std::string plainName(std::string_view text) {
  std::string name;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_') name += c;
  }
  return name;
}

// Sets a value in the document that the rest of the input holds, and reads it back.
void setAndGet(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Parts parts(data, size);
  const std::string section = plainName(parts.counted());
  const std::string key = plainName(parts.counted());
  const std::string_view value = parts.counted();
  if (section.empty() || key.empty()) return;
  auto& scratch = qor::fuzz::Scratch::instance();
  auto document = qor::ini::loadINI(scratch.write("set.ini", parts.rest()));
  if (!document) return;

  std::string expected;  // the value as one line, trimmed
  for (const char c : value) {
    if (c != '\r' && c != '\n') expected += c;
  }
  expected = std::string(qor::ini::trimSpace(expected));
  const std::size_t linesBefore = document->lines().size();
  document->Set(section, key, value);
  const std::size_t added = document->lines().size() - linesBefore;
  check(added <= 2, "a set added more than one entry");
  check(document->Get(section, key, "\x01") == expected, "a set value is not read back", value);
  if (!saveSucceeds(*document)) return;
  auto again = qor::ini::loadINI(document->path());
  check(again.has_value(), "a saved file does not load");
  check(again->Get(section, key, "\x01") == expected, "a saved value is not read back", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A file in the saved form comes back byte for byte.
  const std::string file = savedForm(input);
  if (auto saved = loadAndSave("saved-form.ini", file)) {
    check(*saved == file, "load and save changed a file in the saved form", file);
  }

  // Any file: its lines survive a save and a second load.
  std::vector<std::string> first, second;
  if (auto saved = loadAndSave("any.ini", input, &first)) {
    auto again = loadAndSave("again.ini", *saved, &second);
    check(again.has_value(), "a saved file does not load");
    // An empty document is saved as a lone line end, which reads back as one empty line.
    const std::vector<std::string> expected = first.empty() ? std::vector<std::string>{""} : first;
    check(second == expected, "the lines changed through a save and a load", input);
    check(*again == *saved, "a second save wrote other bytes", *saved);
  }

  setAndGet(data, size);
  return 0;
}
