// Opening the display that every GTK window of the launcher uses.
#pragma once

namespace qor::shell {

// Initialises GTK on the first call that finds a display; true when one is open. Call on the
// thread that runs the windows (the main thread). The process keeps the user's language for
// texts but the "C" rules for numbers, so that no number is written or read with a decimal
// comma once GTK is up.
bool openDisplay();

}  // namespace qor::shell
