// The cached manifest record, signed or not. loadCached reads the form storeCached writes with a
// fast reader of its own and anything else with the general JSON reader; both must give the same
// record on every input (a leading blank stops the fast reader at once, so the same text after a
// blank is read by the general reader alone). A record that loads survives storeCached and a second
// load.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manifest_support.h"
#include "patcher/manifest.h"

using qor::fuzz::check;
using qor::fuzz::sameRecord;
using qor::patcher::Cached;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto& scratch = qor::fuzz::Scratch::instance();

  const Cached either = qor::patcher::loadCached(scratch.write("cached.json", input));
  const Cached general = qor::patcher::loadCached(
      scratch.write("general.json", qor::fuzz::forTheGeneralReader(input)));
  check(sameRecord(either, general), "the fast and the general reader read different records");

  const std::string stored = scratch.folder() + "/stored/cached.json";
  check(qor::patcher::storeCached(stored, either).has_value(), "the record cannot be stored");
  check(sameRecord(either, qor::patcher::loadCached(stored)),
        "a record changed through store and load");
  return 0;
}
