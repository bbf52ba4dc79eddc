// The cached manifest record. loadCached reads the form storeCached writes with a fast reader of
// its own and anything else with the general JSON reader; both must give the same record on every
// input (a leading blank stops the fast reader at once, so the same text after a blank is read by
// the general reader alone). A record that loads survives storeCached and a second load.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "patcher/manifest.h"

namespace {

using qor::fuzz::check;
using qor::patcher::Cached;

bool same(const Cached& a, const Cached& b) {
  if (a.ETag != b.ETag || a.manifest.Version != b.manifest.Version ||
      a.manifest.Files.size() != b.manifest.Files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.manifest.Files.size(); ++i) {
    const auto& x = a.manifest.Files[i];
    const auto& y = b.manifest.Files[i];
    if (x.Path != y.Path || x.Size != y.Size || x.SHA256 != y.SHA256 || x.Keep != y.Keep) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto& scratch = qor::fuzz::Scratch::instance();

  const Cached either = qor::patcher::loadCached(scratch.write("cached.json", input));
  const Cached general =
      qor::patcher::loadCached(scratch.write("general.json", " " + std::string(input)));
  check(same(either, general), "the fast and the general reader read different records");

  const std::string stored = scratch.folder() + "/stored/cached.json";
  check(qor::patcher::storeCached(stored, either).has_value(), "the record cannot be stored");
  check(same(either, qor::patcher::loadCached(stored)), "a record changed through store and load");
  return 0;
}
