#include "endpoint/load.h"

#include <cstddef>

#include "base/file.h"
#include "base/format.h"
#include "endpoint/json.h"
#include "endpoint/sealed.h"

namespace qor::endpoint {
namespace {

// A record is a few hundred bytes; anything past this is not a development file.
constexpr std::size_t kDevFileLimit = 1u << 20;

}  // namespace

Result<Endpoint> Load(std::string_view sealed, const std::string& devFilePath,
                      std::vector<Error>* leftOut) {
  if (!sealed.empty()) return Open(sealed, leftOut);

  auto content = readFile(devFilePath, kDevFileLimit);
  if (!content) {
    if (is(content.error(), kNotExist)) return DefaultEndpoint();
    return fail(content.error());
  }
  auto record = DecodeJson(*content);
  if (!record) return fail(errorf("%s: %w", devFilePath, record.error()));
  std::vector<Error> ignored;
  return record->normalizeLeavingOutBadMirrors(leftOut ? *leftOut : ignored);
}

}  // namespace qor::endpoint
