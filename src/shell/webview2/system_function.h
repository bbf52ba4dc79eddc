// Functions of system DLLs that older Windows versions lack (Windows 7 has no GetDpiForWindow,
// no shcore.dll and, without the common controls 6 in the manifest, no TaskDialogIndirect):
// looked up at run time, so that the launcher starts there and takes the older way.
#pragma once

#include <windows.h>

namespace qor::shell::webview2 {

// The DLL `dll`'s export `name` as a `Function*`, or null when the DLL or the export is missing.
// The DLL is loaded from the system folder and stays loaded for the rest of the process.
void* systemExport(const wchar_t* dll, const char* name);

template <typename Function>
Function* systemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Function*>(systemExport(dll, name));
}

}  // namespace qor::shell::webview2
