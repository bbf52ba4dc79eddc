// The window's dialogs. They run on the GTK thread without blocking it: each is shown, and
// its answer is handed to a callback once the user has answered.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace qor::shell {

// Called once on the GTK thread with the answer, or with an error when the dialog went away
// unanswered (its window was destroyed).
using DialogAnswered = std::function<void(const Result<std::string>&)>;

// GTK thread: a modal question over `parent` with one button per text (shown as written). The
// answer is the chosen button's text; Escape or closing the dialog gives the cancel answer
// (cancelAnswer). Enter takes the default button. Fails at once, without a dialog, when there
// are no buttons.
void openQuestion(GtkWindow* parent, const QuestionDialog& dialog, DialogAnswered answered);

// GTK thread: a modal folder chooser over `parent`. The answer is the chosen folder's path, or
// the empty text when the user cancelled.
void openFolderChooser(GtkWindow* parent, const FolderDialog& dialog, DialogAnswered answered);

}  // namespace qor::shell
