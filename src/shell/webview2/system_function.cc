#include "shell/webview2/system_function.h"

namespace qor::shell::webview2 {

void* systemExport(const wchar_t* dll, const char* name) {
  HMODULE module = GetModuleHandleW(dll);
  // Only from the system folder: a DLL of the same name beside the program is never taken.
  if (module == nullptr) module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

}  // namespace qor::shell::webview2
