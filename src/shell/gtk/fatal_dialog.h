// How the launcher tells that it could not start.
#pragma once

#include <string>

namespace qor::shell {

// Writes "<title>: <text>" to stderr and, when a display exists, also shows a modal error
// dialog with the text and an OK button, returning once it is closed. Call on the main thread
// and never while a window runs.
void showFatalDialog(const std::string& title, const std::string& text);

}  // namespace qor::shell
