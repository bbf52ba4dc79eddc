// The local index. LoadIndex reads the form Index::Save writes with a fast reader of its own and
// anything else with a reader of the general parser's events; on every input both must give what
// the index means when read as a JSON document: the entries whose "size" and "mod" are 64-bit
// integers and whose "sha256" is a string, the last of duplicates winning, nothing at all for a
// text that is not one JSON object. A leading blank stops the fast reader at once, so the same
// text after a blank is read by the general reader alone. A loaded index saves and loads back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "patcher/index.h"

namespace {

using qor::fuzz::check;
using qor::patcher::IndexEntry;
using Entries = std::map<std::string, IndexEntry>;

// A member that is a JSON integer within the signed 64-bit range.
bool integerMember(const nlohmann::json& entry, const char* name, std::int64_t& out) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_number_integer()) return false;
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return false;
  out = found->get<std::int64_t>();
  return true;
}

// What the text means, read as a document.
Entries meaning(std::string_view text) {
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Entries entries;
  if (document.is_discarded() || !document.is_object()) return entries;
  for (const auto& [name, value] : document.items()) {
    if (!value.is_object()) continue;
    IndexEntry entry;
    const auto sha = value.find("sha256");
    if (!integerMember(value, "size", entry.Size) ||
        !integerMember(value, "mod", entry.ModUnixNano) || sha == value.end() ||
        !sha->is_string()) {
      continue;
    }
    entry.SHA256 = sha->get<std::string>();
    entries.emplace(name, std::move(entry));
  }
  return entries;
}

std::string describe(const Entries& entries) {
  std::string out;
  for (const auto& [name, entry] : entries) {
    out += name + ": size " + std::to_string(entry.Size) + ", mod " +
           std::to_string(entry.ModUnixNano) + ", sha256 " + entry.SHA256 + "; ";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto& scratch = qor::fuzz::Scratch::instance();

  const auto either = qor::patcher::LoadIndex(scratch.write("index.json", input));
  const auto general =
      qor::patcher::LoadIndex(scratch.write("general.json", " " + std::string(input)));
  check(either.entries() == general.entries(), "the fast and the general reader disagree",
        describe(either.entries()) + " | " + describe(general.entries()));
  const Entries expected = meaning(input);
  check(general.entries() == expected, "the index reader and the document disagree",
        describe(general.entries()) + " | " + describe(expected));

  const std::string saved = scratch.folder() + "/saved/index.json";
  check(either.Save(saved).has_value(), "the index cannot be saved");
  check(qor::patcher::LoadIndex(saved).entries() == either.entries(),
        "an index changed through save and load");
  return 0;
}
