/*
 * Maps button names to positions and uses that mapping to pick the text a dismissed dialog
 * returns.
 */
#include "shell/question_buttons.h"

#include <algorithm>

namespace qor::shell {

std::optional<std::size_t> buttonNamed(const std::vector<std::string>& buttons,
                                       std::string_view name) {
  // Keeps size() - 1 below from wrapping around.
  if (buttons.empty()) return std::nullopt;
  // An exact match wins: with {"No", "Yes"}, "Yes" gives 1, not 0.
  const auto same = std::ranges::find(buttons, name);
  if (same != buttons.end()) return static_cast<std::size_t>(same - buttons.begin());
  if (name == "Yes") return 0;
  if (name == "No") return buttons.size() - 1;
  return std::nullopt;
}

std::string cancelAnswer(const std::vector<std::string>& buttons, std::string_view cancelButton) {
  const auto index = buttonNamed(buttons, cancelButton);
  return index ? buttons[*index] : std::string(cancelButton);
}

}  // namespace qor::shell
