// The window's dialogs, run modally on the window's thread (they run a message loop of their
// own while they wait, so the window keeps painting).
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace qor::shell::webview2 {

// A question over `owner` (null: none) with one button per text, shown as written. The answer
// is the chosen button's text; Escape or closing the dialog gives the cancel answer. The
// default button is the one `defaultButton` names (question_buttons.h). A task dialog where
// the common controls 6 are loaded, else a message box with the system's own buttons (the
// first answer is Yes, the last No). Fails without a dialog when there are no buttons.
[[nodiscard]] Result<std::string> askQuestion(HWND owner, const QuestionDialog& dialog);

// A folder chooser over `owner`: the chosen folder's path, or the empty text when the user
// cancelled. Needs COM initialised on the calling thread.
[[nodiscard]] Result<std::string> pickFolder(HWND owner, const FolderDialog& dialog);

// Opens `url` in the default browser; does not wait for it.
[[nodiscard]] Status openInBrowser(const std::string& url);

}  // namespace qor::shell::webview2
