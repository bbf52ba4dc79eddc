/*
 * Reports first to stderr, which needs no display, then in a dialog run by its own nested loop.
 */
#include "shell/gtk/fatal_dialog.h"

#include <gtk/gtk.h>

#include <iostream>

#include "shell/gtk/display.h"
#include "shell/gtk/utf8.h"

namespace qor::shell {

void showFatalDialog(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  if (!openDisplay()) return;
  // The text goes in as an argument, so a "%" in it is shown, not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", validUtf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), validUtf8(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace qor::shell
