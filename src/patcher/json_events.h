// What the engine's streaming JSON readers (the manifest and its cached record, chunk lists)
// share: the parser's events turned into one token at a time, which the reader places in the
// context of the innermost open object or array. Reading this way never builds a JSON
// document, which for a large client would cost several times the memory of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qor::patcher {

enum class JsonToken { kNull, kBoolean, kInteger, kHugeInteger, kString, kOther, kObject, kArray };

// The base of a reader `Reader` (CRTP), which provides:
//   Result<Place> place(JsonToken token): where a value goes, given innermost() (none at the
//     root) and field(): for a container, the place it opens (Place::kSkipped for one whose
//     contents are ignored, whatever they hold); for a scalar, anything but an error. An error
//     ends the reading with it.
//   Field fieldNamed(Place container, std::string_view name): the member a name stands for in
//     an object of that place (Field::kUnknown for any other).
//   Status closing(Place container): a container ends; an error ends the reading with it.
// The payload of the token being placed is read with boolean(), integer() and takeString().
template <class Reader, class Place, class Field>
class JsonEvents : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The reason the reading stopped, when it did not complete.
  const std::optional<Error>& error() const { return error_; }

  bool null() final { return scalar(JsonToken::kNull); }
  bool boolean(bool value) final {
    boolean_ = value;
    return scalar(JsonToken::kBoolean);
  }
  bool number_integer(number_integer_t value) final {
    integer_ = value;
    return scalar(JsonToken::kInteger);
  }
  bool number_unsigned(number_unsigned_t value) final {
    if (value > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(JsonToken::kHugeInteger);
    integer_ = static_cast<std::int64_t>(value);
    return scalar(JsonToken::kInteger);
  }
  bool number_float(number_float_t, const string_t&) final { return scalar(JsonToken::kOther); }
  bool string(string_t& value) final {
    string_ = &value;
    return scalar(JsonToken::kString);
  }
  bool binary(binary_t&) final { return scalar(JsonToken::kOther); }

  bool start_object(std::size_t) final { return open(JsonToken::kObject); }
  bool start_array(std::size_t) final { return open(JsonToken::kArray); }
  bool end_object() final { return close(); }
  bool end_array() final { return close(); }

  bool key(string_t& name) final {
    field_ = self().fieldNamed(stack_.back(), name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& err) final {
    std::string message = err.what();
    // nlohmann's messages start with a tag such as "[json.exception.parse_error.101] ".
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return stop(Error("json: " + message));
  }

 protected:
  // The innermost open container; none at the root.
  std::optional<Place> innermost() const {
    if (stack_.empty()) return std::nullopt;
    return stack_.back();
  }
  // The member whose value is being placed.
  Field field() const { return field_; }
  bool boolean() const { return boolean_; }
  std::int64_t integer() const { return integer_; }
  std::string takeString() { return std::move(*string_); }

 private:
  Reader& self() { return static_cast<Reader&>(*this); }

  bool stop(Error err) {
    error_ = std::move(err);
    return false;
  }

  bool scalar(JsonToken token) {
    auto placed = self().place(token);
    if (!placed) return stop(placed.error());
    return true;
  }

  bool open(JsonToken token) {
    auto placed = self().place(token);
    if (!placed) return stop(placed.error());
    stack_.push_back(*placed);
    field_ = Field::kUnknown;
    return true;
  }

  bool close() {
    const Place closed = stack_.back();
    stack_.pop_back();
    field_ = Field::kUnknown;
    if (auto done = self().closing(closed); !done) return stop(done.error());
    return true;
  }

  std::optional<Error> error_;
  std::vector<Place> stack_;
  Field field_ = Field::kUnknown;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  string_t* string_ = nullptr;
};

// Runs `reader` over `text`. With `firstValueOnly`, anything after the first JSON value is not
// looked at; otherwise only blanks may follow it. Fails with the reader's error, or with the
// parser's when the text ends inside the value.
template <class Reader>
Status readJsonEvents(std::string_view text, Reader& reader, bool firstValueOnly) {
  const bool complete = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                  nlohmann::detail::input_format_t::json,
                                                  /*strict=*/!firstValueOnly,
                                                  /*ignore_comments=*/false);
  if (complete) return {};
  if (reader.error()) return fail(*reader.error());
  return fail(std::string("json: incomplete value"));
}

}  // namespace qor::patcher
