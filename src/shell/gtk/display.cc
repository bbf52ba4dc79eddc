#include "shell/gtk/display.h"

#include <gtk/gtk.h>

#include <clocale>

namespace qor::shell {

bool openDisplay() {
  static bool localeSet = false;
  if (!localeSet) {
    localeSet = true;
    // GTK would switch every category to the user's locale; numbers must stay "C" for the
    // rest of the launcher (JSON, INI files, log lines).
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
  }
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

}  // namespace qor::shell
