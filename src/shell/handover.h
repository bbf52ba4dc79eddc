// What a later launch hands to the running one, on every system: one JSON object
// {"args": [...], "cwd": "..."}, answered with "ok\n" once taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::shell {

// A hand-over is a few hundred bytes; anything far larger is not from a launcher.
inline constexpr std::size_t kMaxHandover = 64 * 1024;
// The running instance's answer once it has taken a hand-over.
inline constexpr std::string_view kHandoverAck = "ok\n";

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// Arguments that are not UTF-8 (bytes, on Linux) are sent with replacement marks.
std::string encodeHandover(const std::vector<std::string>& args, const std::string& cwd);
// Nothing for text that is not such an object.
std::optional<Handover> decodeHandover(std::string_view text);

}  // namespace qor::shell
