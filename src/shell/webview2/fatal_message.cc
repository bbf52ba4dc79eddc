#include <windows.h>

#include <cstdio>

#include "shell/webview2/webview2_shell.h"
#include "shell/webview2/wide_text.h"

namespace qor::shell {

void showFatalMessage(const std::string& title, const std::string& text) {
  // Also where no one sees the box: a console, a test, a remote session's log.
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  MessageBoxW(nullptr, webview2::wideText(text).c_str(), webview2::wideText(title).c_str(),
              MB_ICONERROR | MB_OK);
}

}  // namespace qor::shell
