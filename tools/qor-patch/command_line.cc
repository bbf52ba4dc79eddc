/*
 * Turns argv into a CommandLine, or into the one error to show above the usage text. The flag
 * --verify is taken out first, because the options that remain all take a value; tool::readOptions
 * then walks the rest and hands each pair to apply, which checks the value and stores it. Values
 * are checked here so that a bad one ends as a usage error before any update starts. An option
 * left out keeps its default from CommandLine, where zero or empty leaves the choice to later
 * code.
 */
#include "command_line.h"

#include <charconv>
#include <vector>

#include "base/format.h"
#include "common/console.h"
#include "common/options.h"
#include "endpoint/endpoint.h"
#include "patcher/signature.h"

namespace qor::patch_tool {
namespace {

// An integer from 1 to `most` given to `option`.
Result<int> parseCount(std::string_view option, std::string_view text, int most) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "4x" parses as 4 but stops before the "x". A number too
  // large for int sets ec, so it is refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return fail(format("%s must be an integer from 1 to %d, not %q", option, most, text));
  }
  return value;
}

Result<std::int64_t> parseLimit(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unlike parseCount this accepts 0, which means no limit.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxLimitKiB) {
    return fail(format("--limit must be an integer from 0 to %d, not %q", kMaxLimitKiB, text));
  }
  return value;
}

Result<ProgressMode> parseProgress(std::string_view text) {
  if (text == "bar") return ProgressMode::kBar;
  if (text == "json") return ProgressMode::kJson;
  if (text == "none") return ProgressMode::kNone;
  return fail(format("--progress must be bar, json or none, not %q", text));
}

// The API base as the engine wants it: no trailing "/".
std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Adds one --mirror, held to the endpoint record's rules for its mirrors.
Status addMirror(std::string_view value, CommandLine& line) {
  // Checked before the push, so exactly kMaxMirrors entries are accepted and the next one fails.
  if (line.mirrors.size() == endpoint::kMaxMirrors) {
    return fail(format("--mirror given more than %d times", endpoint::kMaxMirrors));
  }
  std::string base = withoutTrailingSlashes(value);
  if (auto checked = endpoint::checkMirrorURL(base); !checked) {
    // The error quotes the value without its credentials, since the text ends up on the terminal.
    return fail(
        format("--mirror %q %s", endpoint::withoutCredentials(value), checked.error().message()));
  }
  line.mirrors.push_back(std::move(base));
  return {};
}

// Stores one option's value; the option is known to take one.
Status apply(std::string_view option, std::string_view value, CommandLine& line) {
  if (option == "--root") {
    line.root = tool::pathArgument(value);
  } else if (option == "--api") {
    line.api = withoutTrailingSlashes(value);
    // A value such as "//" is stripped to nothing. Stored as it is, it would read as "no --api
    // given" and select the build's endpoint instead.
    if (line.api.empty()) return fail(format("--api %q is not a URL", value));
  } else if (option == "--workers") {
    auto workers = parseCount(option, value, kMaxWorkers);
    if (!workers) return fail(workers.error());
    line.workers = *workers;
  } else if (option == "--stall-timeout") {
    auto seconds = parseCount(option, value, kMaxStallSeconds);
    if (!seconds) return fail(seconds.error());
    line.stallSeconds = *seconds;
  } else if (option == "--limit") {
    auto limit = parseLimit(value);
    if (!limit) return fail(limit.error());
    line.limitKiB = *limit;
  } else if (option == "--mirror") {
    return addMirror(value, line);
  } else if (option == "--release-key") {
    // The parsed key is used only as a check; the text itself is stored and handed to the engine
    // later.
    if (auto key = patcher::ReleasePublicKey::parse(value); !key) return fail(key.error());
    line.releaseKey = value;
  } else {
    // The only name of kOptions left here is --progress. An option added to kOptions needs its own
    // branch above, or its value would be read as a progress mode.
    auto mode = parseProgress(value);
    if (!mode) return fail(mode.error());
    line.progress = *mode;
  }
  return {};
}

constexpr tool::Option kOptions[] = {{"--root"},          {"--api"},         {"--workers"},
                                     {"--stall-timeout"}, {"--progress"},    {"--release-key"},
                                     {"--limit"},         {"--mirror", true}};
constexpr std::string_view kVerify = "--verify";

// argv without "--verify" where an option's name stands (a value "--verify" stays a value), for
// the options that all take a value; `verify` counts the flags taken out.
std::vector<const char*> withoutVerify(int argc, const char* const* argv, int& verify) {
  // The program name stays in front, and an empty one stands in when argc is 0, so the list always
  // has a first element.
  std::vector<const char*> rest = {argc > 0 ? argv[0] : ""};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kVerify) {
      ++verify;
      continue;
    }
    rest.push_back(argv[i]);
    const bool takesValue = arg != "--help" && arg != "-h" && arg.starts_with("--");
    // Copying the value along with its option keeps it from being tested as a flag: in "--root
    // --verify --verify" the first --verify is the folder and only the second is counted.
    if (takesValue && i + 1 < argc) rest.push_back(argv[++i]);
  }
  return rest;
}

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  int verify = 0;
  const std::vector<const char*> rest = withoutVerify(argc, argv, verify);
  // This runs before the other options are read, so a doubled --verify fails even next to --help.
  if (verify > 1) return fail(std::string("--verify given twice"));
  line.verify = verify == 1;
  auto help = tool::readOptions(
      static_cast<int>(rest.size()), rest.data(), kOptions,
      [&](std::string_view option, std::string_view value) { return apply(option, value, line); });
  if (!help) return fail(help.error());
  line.help = *help;
  // A request for help is valid without a folder.
  if (!line.help && line.root.empty()) return fail(std::string("--root is required"));
  return line;
}

}  // namespace qor::patch_tool
