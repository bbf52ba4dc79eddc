// The session service's answer. A 200 gives a key of exactly 32 hexadecimal digits and no ban;
// a 403 gives a ban and no key, whose message names the day and month the "until" text names
// (for a time in UTC); a 429 is the rate limit; anything else is an error naming its status.
// The end of the body's first JSON value, where the request stops reading, is where no later
// byte can change the decision.
//
// Input: a first byte choosing the status ('k' 200, 'b' 403, 'r' 429, any other byte b gives
// 100 + b), then the body.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "launcher/session.h"

namespace {

using qor::fuzz::check;

int statusOf(std::uint8_t choice) {
  switch (choice) {
    case 'k':
      return 200;
    case 'b':
      return 403;
    case 'r':
      return 429;
    default:
      return 100 + choice;
  }
}

bool hexKey(const std::string& key) {
  if (key.size() != 32) return false;
  for (const char c : key) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The "until" text of a ban body when it is a time in UTC ("…Z"), read as a document: the last
// member of that name (in any letter case) wins.
std::optional<std::string> untilInUtc(std::string_view body) {
  auto value = qor::json::parseFirst(body);
  if (!value || !value->is_object()) return std::nullopt;
  std::optional<std::string> until;
  for (const auto& [name, member] : value->items()) {
    if (!qor::json::sameName(name, "until")) continue;
    until.reset();
    if (member.is_string()) until = member.get<std::string>();
  }
  static const std::regex kUtc(R"(\d{4}-\d\d-\d\d[Tt]\d\d:\d\d:\d\d(\.\d+)?[Zz])");
  if (!until || !std::regex_match(*until, kUtc)) return std::nullopt;
  return until;
}

bool sameDecision(const qor::Result<qor::launcher::SessionAnswer>& a,
                  const qor::Result<qor::launcher::SessionAnswer>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().message() == b.error().message();
  if (a->key != b->key || a->ban.has_value() != b->ban.has_value()) return false;
  return !a->ban || (a->ban->until == b->ban->until && a->ban->reason == b->ban->reason);
}

// The request reads the body in chunks of any size and stops at the first prefix for which
// firstJsonValueEnd finds the end of the first value, then decides on the text up to that end.
// Whatever the chunks, that must be the decision the whole body gives. Every prefix is tried for
// a short body, the first 512 for a longer one.
void checkValueEnd(int status, std::string_view body,
                   const qor::Result<qor::launcher::SessionAnswer>& answer) {
  constexpr std::size_t kPrefixesTried = 512;
  std::optional<std::size_t> checked;
  for (std::size_t k = 1; k <= body.size(); ++k) {
    if (k > kPrefixesTried && k < body.size()) k = body.size();
    const auto end = qor::launcher::firstJsonValueEnd(body.substr(0, k));
    if (!end || end == checked) continue;
    check(*end <= k, "the first value ends past the text read", body.substr(0, k));
    check(sameDecision(answer, qor::launcher::sessionFromAnswer(status, body.substr(0, *end))),
          "the bytes after the first value change the decision", body.substr(0, k));
    checked = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Parts parts(data, size);
  const int status = statusOf(parts.byte());
  const std::string_view body = parts.rest();

  auto answer = qor::launcher::sessionFromAnswer(status, body);
  checkValueEnd(status, body, answer);
  if (status == 429) {
    check(!answer && qor::is(answer.error(), qor::launcher::ErrSessionRateLimited),
          "a 429 is not the rate limit");
  }
  if (status != 200 && status != 403 && status != 429) {
    check(!answer && answer.error().message() == "resposta " + std::to_string(status),
          "an unexpected status is not an error naming it");
  }
  if (!answer) return 0;
  check(status == 200 || status == 403, "an answer from a status that gives none");
  if (status == 200) {
    check(hexKey(answer->key) && !answer->ban, "a 200 gave something other than a key",
          answer->key);
    return 0;
  }
  check(answer->key.empty() && answer->ban.has_value(), "a 403 gave something other than a ban");

  const std::string message = qor::launcher::banMessage(answer->ban->until, answer->ban->reason,
                                                        [](std::chrono::sys_seconds) { return 0; });
  if (const auto until = untilInUtc(body)) {
    const std::string dayMonth = until->substr(8, 2) + "/" + until->substr(5, 2);
    check(message.find("banido até " + dayMonth + ".") != std::string::npos,
          "the ban message names another day", *until + " -> " + message);
  }
  return 0;
}
