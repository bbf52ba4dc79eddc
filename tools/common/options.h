// The "--name value" command lines of the tools.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qor::tool {

struct Option {
  std::string_view name;    // e.g. "--root"
  bool repeatable = false;  // may be given more than once
};

// Stores the value of one option; a failure is a problem with the command line.
using StoreOption = std::function<Status(std::string_view name, std::string_view value)>;

// Reads argv[1..]: "--help" or "-h" anywhere, every other argument one of `options` followed by
// its value, handed to `store` in order. Returns whether help was asked for. Fails with the
// problem to show above the usage text: an unknown argument, a missing or empty value, an option
// that is not repeatable given twice, or what `store` refused.
[[nodiscard]] Result<bool> readOptions(int argc, const char* const* argv,
                                       std::span<const Option> options, const StoreOption& store);

}  // namespace qor::tool
