// The manifest reader. decodeManifest reads the form encodeManifest writes with a fast reader of
// its own and anything else with the general JSON reader; both must give the same outcome on
// every input. A leading blank is JSON's and stops the fast reader at once, so the same text with
// a blank before it is read by the general reader alone. A decoded manifest also survives
// encodeManifest and a second decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manifest_support.h"
#include "patcher/manifest.h"

using qor::fuzz::check;
using qor::fuzz::sameManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto either = qor::patcher::decodeManifest(input);
  const auto general = qor::patcher::decodeManifest(qor::fuzz::forTheGeneralReader(input));
  if (either.has_value() != general.has_value()) {
    check(false, "the fast and the general reader disagree",
          either ? "only the general reader failed: " + general.error().message()
                 : "only the general reader succeeded: " + either.error().message());
  }
  if (!either) return 0;
  check(sameManifest(*either, *general),
        "the fast and the general reader read different manifests");

  const std::string encoded = qor::patcher::encodeManifest(*either);
  const auto again = qor::patcher::decodeManifest(encoded);
  check(again.has_value(), "an encoded manifest does not decode", encoded);
  check(sameManifest(*either, *again), "a manifest changed through encode and decode", encoded);
  return 0;
}
