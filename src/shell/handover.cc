/*
 * Packs a launch's arguments and folder into compact JSON and unpacks it, checking each value's
 * type before reading it.
 */
#include "shell/handover.h"

#include <nlohmann/json.hpp>

namespace qor::shell {

std::string encodeHandover(const std::vector<std::string>& args, const std::string& cwd) {
  const nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  // Without the replace handler, dump throws on bytes that are not UTF-8.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> decodeHandover(std::string_view text) {
  // With exceptions off, malformed text parses to a discarded value, which the object test below
  // rejects.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto args = message.find("args");
  const auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array()) return std::nullopt;
  if (cwd == message.end() || !cwd->is_string()) return std::nullopt;
  Handover handover;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    handover.args.push_back(arg.get<std::string>());
  }
  handover.cwd = cwd->get<std::string>();
  return handover;
}

}  // namespace qor::shell
