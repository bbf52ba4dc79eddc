// The status service's record and the news service's list as the launcher reads them. Whatever
// is read goes to the page as JSON that is valid and reads back to the same values, dates as
// the same text.
//
// Input: a first byte whose lowest bit chooses the reader ('n', even: news; 's', odd: status),
// then the answer's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "fuzz_support.h"
#include "launcher/records.h"

namespace {

using qor::fuzz::check;
using qor::launcher::Bonus;
using qor::launcher::NewsItem;
using qor::launcher::Status;

bool sameBonus(const std::optional<Bonus>& a, const std::optional<Bonus>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->exp == b->exp && a->drop == b->drop && a->gold == b->gold && a->name == b->name &&
         a->until == b->until;
}

// The members the status service supplies; the probe's own (reachable, ping, error) are not read.
bool sameStatus(const Status& a, const Status& b) {
  return a.name == b.name && a.online == b.online && a.maintenance == b.maintenance &&
         a.message == b.message && a.version == b.version && sameBonus(a.bonus, b.bonus);
}

bool sameItem(const NewsItem& a, const NewsItem& b) {
  return a.id == b.id && a.title == b.title && a.body == b.body && a.tag == b.tag &&
         qor::formatRFC3339(a.date) == qor::formatRFC3339(b.date);
}

void status(std::string_view body) {
  auto read = qor::launcher::statusFromJson(body);
  if (!read) return;
  const std::string page = qor::launcher::toJson(*read);
  check(qor::json::parseWhole(page).has_value(), "the page's status is not JSON", page);
  auto again = qor::launcher::statusFromJson(page);
  check(again.has_value(), "the page's status does not read back", page);
  check(sameStatus(*read, *again), "the status changed on its way to the page", page);
}

void news(std::string_view body) {
  auto read = qor::launcher::newsFromJson(body);
  if (!read) return;
  const std::string page = qor::launcher::toJson(*read);
  check(qor::json::parseWhole(page).has_value(), "the page's news is not JSON", page);
  auto again = qor::launcher::newsFromJson(page);
  check(again.has_value(), "the page's news does not read back", page);
  check(read->has_value() == again->has_value(), "a news list became null or the reverse", page);
  if (!*read) return;
  check((*read)->size() == (*again)->size(), "the news list changed its length", page);
  for (std::size_t i = 0; i < (*read)->size(); ++i) {
    check(sameItem((**read)[i], (**again)[i]), "a news item changed on its way to the page", page);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::fuzz::Parts parts(data, size);
  const bool isStatus = (parts.byte() & 1) != 0;
  if (isStatus) {
    status(parts.rest());
  } else {
    news(parts.rest());
  }
  return 0;
}
