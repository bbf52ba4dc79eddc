#include "command_line.h"

#include <charconv>

#include "base/format.h"
#include "common/options.h"
#include "patcher/signature.h"

namespace qor::patch_tool {
namespace {

// An integer from 1 to `most` given to `option`.
Result<int> parseCount(std::string_view option, std::string_view text, int most) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return fail(format("%s must be an integer from 1 to %d, not %q", option, most, text));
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

// Stores one option's value; the option is known to take one.
Status apply(std::string_view option, std::string_view value, CommandLine& line) {
  if (option == "--root") {
    line.root = value;
  } else if (option == "--api") {
    line.api = withoutTrailingSlashes(value);
    if (line.api.empty()) return fail(format("--api %q is not a URL", value));
  } else if (option == "--workers") {
    auto workers = parseCount(option, value, kMaxWorkers);
    if (!workers) return fail(workers.error());
    line.workers = *workers;
  } else if (option == "--stall-timeout") {
    auto seconds = parseCount(option, value, kMaxStallSeconds);
    if (!seconds) return fail(seconds.error());
    line.stallSeconds = *seconds;
  } else if (option == "--release-key") {
    if (auto key = patcher::ReleasePublicKey::parse(value); !key) return fail(key.error());
    line.releaseKey = value;
  } else {
    auto mode = parseProgress(value);
    if (!mode) return fail(mode.error());
    line.progress = *mode;
  }
  return {};
}

constexpr tool::Option kOptions[] = {{"--root"},          {"--api"},      {"--workers"},
                                     {"--stall-timeout"}, {"--progress"}, {"--release-key"}};

}  // namespace

Result<CommandLine> parseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  auto help = tool::readOptions(
      argc, argv, kOptions,
      [&](std::string_view option, std::string_view value) { return apply(option, value, line); });
  if (!help) return fail(help.error());
  line.help = *help;
  if (!line.help && line.root.empty()) return fail(std::string("--root is required"));
  return line;
}

}  // namespace qor::patch_tool
