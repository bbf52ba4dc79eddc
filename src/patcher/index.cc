#include "patcher/index.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/mapped_file.h"
#include "base/path.h"
#include "patcher/compact_json.h"

namespace qor::patcher {
namespace {

using nlohmann::json;

constexpr std::size_t kIndexLimit = 512u << 20;

// Reads the index straight from the parser's events into the map, without building a JSON
// document first: for a client of tens of thousands of files the document would cost several
// times the memory of the index and most of the time of a check. The outcome is the one of
// reading the document: the last of duplicate names or members wins, an entry is kept only when
// "size" and "mod" are integers of the signed 64-bit range and "sha256" is a string, other
// members are ignored, and a text that is not one valid JSON value gives nothing.
class IndexReader : public nlohmann::json_sax<json> {
 public:
  explicit IndexReader(std::map<std::string, IndexEntry>& entries) : entries_(entries) {}

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    // Beyond the signed range a size or time would turn negative: no file has it.
    if (value > static_cast<number_unsigned_t>(INT64_MAX)) return other();
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& value) override {
    if (depth_ == 2 && member_ == Member::kSha256) {
      entry_.SHA256 = std::move(value);
      found_[kSha256] = true;
      return true;
    }
    return other();
  }
  bool binary(binary_t&) override { return other(); }

  bool start_object(std::size_t) override {
    if (depth_ == 1) {  // an entry begins
      entry_ = IndexEntry{};
      found_ = {};
    } else if (depth_ == 2) {
      wrongMember();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) keepEntry(found_[kSize] && found_[kMod] && found_[kSha256]);
    if (depth_ == 0) isObject_ = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) keepEntry(false);
    if (depth_ == 2) wrongMember();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) name_ = std::move(name);
    if (depth_ == 2) member_ = memberNamed(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Whether the text was an object; anything else stands for an empty index.
  bool isObject() const { return isObject_; }

 private:
  enum class Member { kSize, kMod, kSha256, kOther };
  static constexpr std::size_t kSize = 0, kMod = 1, kSha256 = 2;

  static Member memberNamed(const std::string& name) {
    if (name == "size") return Member::kSize;
    if (name == "mod") return Member::kMod;
    if (name == "sha256") return Member::kSha256;
    return Member::kOther;
  }

  bool integer(std::int64_t value) {
    if (depth_ == 2 && member_ == Member::kSize) {
      entry_.Size = value;
      found_[kSize] = true;
      return true;
    }
    if (depth_ == 2 && member_ == Member::kMod) {
      entry_.ModUnixNano = value;
      found_[kMod] = true;
      return true;
    }
    return other();
  }

  // A value that none of the above takes: an entry that is not an object, or a member of the
  // wrong type.
  bool other() {
    if (depth_ == 1) keepEntry(false);
    if (depth_ == 2) wrongMember();
    return true;
  }

  void wrongMember() {
    if (member_ == Member::kSize) found_[kSize] = false;
    if (member_ == Member::kMod) found_[kMod] = false;
    if (member_ == Member::kSha256) found_[kSha256] = false;
  }

  void keepEntry(bool complete) {
    if (complete) {
      entries_.insert_or_assign(std::move(name_), std::move(entry_));
    } else {
      entries_.erase(name_);
    }
  }

  std::map<std::string, IndexEntry>& entries_;
  int depth_ = 0;
  bool isObject_ = false;
  std::string name_;  // of the entry being read
  Member member_ = Member::kOther;
  IndexEntry entry_;
  std::array<bool, 3> found_{};
};

// Reads the index in the form Save writes it, into `entries` (left partly filled when it gives
// up). The entries are sorted in that form, so each goes in at the end without a search.
bool readWrittenForm(std::string_view text, std::map<std::string, IndexEntry>& entries,
                     ReleaseBehind& behind) {
  CompactJson json(text);
  if (!json.literal("{")) return false;
  if (json.literal("}")) return json.atEnd();
  std::string name;
  do {
    IndexEntry entry;
    if (!json.string(name) || !json.literal(R"(:{"size":)") || !json.integer(entry.Size) ||
        !json.literal(R"(,"mod":)") || !json.integer(entry.ModUnixNano) ||
        !json.literal(R"(,"sha256":)") || !json.string(entry.SHA256) || !json.literal("}")) {
      return false;
    }
    entries.insert_or_assign(entries.end(), std::move(name), std::move(entry));
    behind.readUpTo(json.remaining());
  } while (json.literal(","));
  return json.literal("}") && json.atEnd();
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
  // Sized once: growing the text by doubling would hold two copies of a large index at once.
  constexpr std::size_t kEntryOverhead = 80;  // quotes, member names, numbers, punctuation
  std::size_t length = 2;
  for (const auto& [name, entry] : entries_) {
    length += name.size() + entry.SHA256.size() + kEntryOverhead;
  }
  std::string text = "{";
  text.reserve(length);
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
  // Mapped rather than read: the index of a large client is tens of megabytes, not worth
  // holding whole beside the entries it decodes into.
  auto file = MappedFile::open(path, kIndexLimit);
  if (!file) return index;
  ReleaseBehind behind(&*file);
  // The form Save writes is read without the general parser, several times faster; anything
  // else, an index written by hand or damaged included, is read by it from the start.
  if (readWrittenForm(file->text(), index.entries(), behind)) return index;
  index.entries().clear();
  IndexReader reader(index.entries());
  const bool parsed = json::sax_parse(file->text(), &reader, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || !reader.isObject()) return Index{};
  return index;
}

}  // namespace qor::patcher
