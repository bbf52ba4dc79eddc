// The INI document: a file in the form Save writes (every line ended by "\r\n") loads and saves
// back to the same bytes, whatever the lines hold; any file at all loads into lines that a save
// and a second load keep unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "fuzz_support.h"
#include "ini/ini_file.h"

namespace {

using qor::fuzz::check;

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
  auto saved = document->Save();
  check(saved.has_value(), "the save failed");
  auto text = qor::readFile(document->path());
  check(text.has_value(), "the saved file cannot be read");
  return *text;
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
  return 0;
}
