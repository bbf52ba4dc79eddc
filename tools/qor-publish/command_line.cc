#include "command_line.h"

#include <set>

#include "base/format.h"

namespace qor::publish_tool {
namespace {

bool takesValue(std::string_view argument) {
  return argument == "--root" || argument == "--version" || argument == "--keep" ||
         argument == "--out";
}

void apply(std::string_view option, std::string_view value, CommandLine& line) {
  if (option == "--root") {
    line.root = value;
  } else if (option == "--version") {
    line.version = value;
  } else if (option == "--keep") {
    line.keep.emplace_back(value);
  } else {
    line.out = value;
  }
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::set<std::string_view> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    if (!takesValue(argument)) return fail(format("unknown argument %q", argument));
    if (i + 1 >= argc) return fail(format("%s needs a value", argument));
    const std::string_view value = argv[++i];
    if (value.empty()) return fail(format("%s needs a value", argument));
    if (argument != "--keep" && !seen.insert(argument).second) {
      return fail(format("%s given twice", argument));
    }
    apply(argument, value, line);
  }
  if (line.help) return line;
  if (line.root.empty()) return fail(std::string("--root is required"));
  if (line.version.empty()) return fail(std::string("--version is required"));
  return line;
}

}  // namespace qor::publish_tool
