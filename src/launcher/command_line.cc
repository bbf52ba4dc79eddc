/*
 * Turns the argument list into a CommandLine in one pass from left to right, stopping at the first
 * bad argument, and checks afterwards which options go together, so their order does not matter.
 */
#include "launcher/command_line.h"

#include "base/format.h"

namespace qor::launcher {

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool listened = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves the loop's own index on, so the value is never read as an option: "--listen --stdio"
    // listens on "--stdio".
    auto value = [&](std::string& out) -> Status {
      if (i + 1 >= args.size()) return fail(format("%s needs a value", arg));
      out = args[++i];
      return {};
    };
    Status read;
    if (arg == "--after-update") {
      line.afterUpdate = true;
    } else if (arg == "--headless") {
      line.headless = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--stdio") {
      line.stdio = true;
    } else if (arg == "--listen") {
      read = value(line.listen);
      // Kept apart from line.listen so that an empty value still counts as given.
      listened = true;
    } else if (arg == "--answer") {
      read = value(line.answer);
    } else if (arg == "--choose-folder") {
      read = value(line.chooseFolder);
    } else if (arg.size() > 1 && arg.starts_with('-')) {
      // A lone "-" or a word without a dash does not get here and is ignored.
      read = fail(format("unknown option %q", arg));
    }
    if (!read) return fail(read.error());
  }
  if (line.stdio && !line.headless) return fail("--stdio goes with --headless");
  if (line.stdio && listened) return fail("--stdio and --listen do not go together");
  return line;
}

}  // namespace qor::launcher
