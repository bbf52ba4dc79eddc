/*
 * Turns argv into a CommandLine in two steps. readOptions() hands each option with its value to
 * apply(), which converts and stores it; parseCommandLine() then checks the rules that span
 * several options. Those checks wait until all options are read, so the order on the command line
 * does not matter.
 */
#include "command_line.h"

#include <charconv>

#include "base/format.h"
#include "common/console.h"
#include "common/options.h"

namespace qor::publish_tool {
namespace {

constexpr tool::Option kOptions[] = {
    {"--root"},    {"--version"},  {.name = "--keep", .repeatable = true},
    {"--out"},     {"--sign-key"}, {"--new-key"},
    {"--release"}, {"--expires"}};

// An integer from 1 to `most` given to `option`.
Result<std::int64_t> parsePositive(std::string_view option, std::string_view text,
                                   std::int64_t most) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 with `end`
  // short of the text's end, and is refused here. An empty text or an overflowing number sets
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return fail(format("%s must be an integer from 1 to %d, not %q", option, most, text));
  }
  return value;
}

Status apply(std::string_view option, std::string_view value, CommandLine& line) {
  if (option == "--root") {
    line.root = tool::pathArgument(value);
  } else if (option == "--version") {
    line.version = value;
  } else if (option == "--keep") {
    line.keep.emplace_back(value);
  } else if (option == "--sign-key") {
    line.signKey = tool::pathArgument(value);
  } else if (option == "--new-key") {
    line.newKey = tool::pathArgument(value);
  } else if (option == "--release") {
    auto release = parsePositive(option, value, kMaxRelease);
    if (!release) return fail(release.error());
    line.release = *release;
  } else if (option == "--expires") {
    auto days = parsePositive(option, value, kMaxExpiresDays);
    if (!days) return fail(days.error());
    line.expiresDays = static_cast<int>(*days);
  } else {
    // --out is the option left over: a new entry in kOptions needs a branch of its own above, or
    // its value would land here.
    line.out = tool::pathArgument(value);
  }
  return {};
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  auto help = tool::readOptions(
      argc, argv, kOptions,
      [&](std::string_view option, std::string_view value) { return apply(option, value, line); });
  if (!help) return fail(help.error());
  line.help = *help;
  // Returns before the checks below, so that asking for help does not fail for want of --root.
  if (line.help) return line;
  if (!line.newKey.empty()) {
    // Three arguments are the program's name, --new-key and its value; more means that another
    // option was given.
    if (argc != 3) return fail(std::string("--new-key takes no other option"));
    return line;
  }
  if (line.root.empty()) return fail(std::string("--root is required"));
  if (line.version.empty()) return fail(std::string("--version is required"));
  if (!line.signKey.empty() && line.out.empty()) {
    return fail(std::string("--sign-key needs --out: the signature is written beside the file"));
  }
  return line;
}

}  // namespace qor::publish_tool
