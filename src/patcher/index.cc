#include "patcher/index.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace qor::patcher {
namespace {

using nlohmann::json;

constexpr std::size_t kIndexLimit = 512u << 20;

bool readEntry(const json& value, IndexEntry& entry) {
  if (!value.is_object()) return false;
  const auto size = value.find("size");
  const auto mod = value.find("mod");
  const auto digest = value.find("sha256");
  if (size == value.end() || !size->is_number_integer()) return false;
  if (mod == value.end() || !mod->is_number_integer()) return false;
  if (digest == value.end() || !digest->is_string()) return false;
  entry.Size = size->get<std::int64_t>();
  entry.ModUnixNano = mod->get<std::int64_t>();
  entry.SHA256 = digest->get<std::string>();
  return true;
}

}  // namespace

void Index::set(const std::string& path, IndexEntry entry) {
  auto [slot, inserted] = entries_.try_emplace(path, entry);
  if (inserted) {
    changed_ = true;
  } else if (!(slot->second == entry)) {
    slot->second = std::move(entry);
    changed_ = true;
  }
}

const IndexEntry* Index::find(const std::string& path) const {
  const auto found = entries_.find(path);
  return found == entries_.end() ? nullptr : &found->second;
}

Status Index::Save(const std::string& path) const {
  std::string text = "{";
  text.reserve(entries_.size() * 128 + 2);
  bool first = true;
  for (const auto& [name, entry] : entries_) {
    if (!first) text += ',';
    first = false;
    text += qor::json::quoted(name);
    text += ":{\"size\":" + std::to_string(entry.Size);
    text += ",\"mod\":" + std::to_string(entry.ModUnixNano);
    text += ",\"sha256\":" + qor::json::quoted(entry.SHA256) + "}";
  }
  text += "}";
  if (auto made = makeDirs(dirName(path)); !made) return made;
  return writeFileAtomic(path, text);
}

Index LoadIndex(const std::string& path) {
  Index index;
  auto text = readFile(path, kIndexLimit);
  if (!text) return index;
  const json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return index;
  for (const auto& [name, member] : value.items()) {
    IndexEntry entry;
    if (readEntry(member, entry)) index.entries().emplace(name, std::move(entry));
  }
  return index;
}

}  // namespace qor::patcher
