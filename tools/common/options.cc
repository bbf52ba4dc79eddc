/*
 * Walks the command line left to right, pairs each option with the argument after it, hands both
 * to the caller's callback and stops at the first problem.
 */
#include "common/options.h"

#include <algorithm>
#include <set>

#include "base/format.h"

namespace qor::tool {

Result<bool> readOptions(int argc, const char* const* argv, std::span<const Option> options,
                         const StoreOption& store) {
  bool help = false;
  std::set<std::string_view> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      continue;
    }
    const auto option = std::ranges::find(options, argument, &Option::name);
    if (option == options.end()) return fail(format("unknown argument %q", argument));
    if (i + 1 >= argc) return fail(format("%s needs a value", argument));
    // The next argument is the value whatever it looks like: if "--root" is an option, "--root
    // --help" stores "--help" and asks for no help.
    const std::string_view value = argv[++i];
    if (value.empty()) return fail(format("%s needs a value", argument));
    if (!option->repeatable && !seen.insert(argument).second) {
      return fail(format("%s given twice", argument));
    }
    if (auto stored = store(argument, value); !stored) return fail(stored.error());
  }
  return help;
}

}  // namespace qor::tool
