// Which of a question dialog's buttons its default and cancel answers name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::shell {

// The index of the button that `name` names: a button's own text first; otherwise "Yes" names
// the first button and "No" the last (the positive and the negative answer, in the order a
// question lists them). Nothing for any other name, or when there are no buttons.
std::optional<std::size_t> buttonNamed(const std::vector<std::string>& buttons,
                                       std::string_view name);

// The answer a dialog gives when it is dismissed without a button (Escape, closed): the text of
// the button that `cancelButton` names, or `cancelButton` itself when it names none.
std::string cancelAnswer(const std::vector<std::string>& buttons, std::string_view cancelButton);

}  // namespace qor::shell
