/*
 * Finds the scale through system functions looked up at run time, so that the program still starts
 * where they do not exist. Each query falls back to a coarser one: window, then its nearest
 * monitor, then the whole screen, then 96.
 */
#include "shell/webview2/dpi.h"

#include "shell/webview2/system_function.h"

namespace qor::shell::webview2 {
namespace {

using SetAwarenessContext = BOOL WINAPI(HANDLE);
using GetDpiForMonitorFn = HRESULT WINAPI(HMONITOR, int, UINT*, UINT*);
using GetDpiForWindowFn = UINT WINAPI(HWND);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, and MDT_EFFECTIVE_DPI.
const HANDLE kPerMonitorV2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
constexpr int kEffectiveDpi = 0;

UINT screenDpi() {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return kBaseDpi;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

}  // namespace

void becomeDpiAware() {
  // The static keeps the result of the lookup, so it is done once per process.
  static auto* set =
      systemFunction<SetAwarenessContext>(L"user32.dll", "SetProcessDpiAwarenessContext");
  if (set != nullptr) (void)set(kPerMonitorV2);
}

UINT dpiOfMonitor(HMONITOR monitor) {
  static auto* get = systemFunction<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  UINT x = 0;
  UINT y = 0;
  if (get != nullptr && monitor != nullptr && SUCCEEDED(get(monitor, kEffectiveDpi, &x, &y)) &&
      x > 0) {
    return x;
  }
  return screenDpi();
}

UINT dpiOfWindow(HWND window) {
  static auto* get = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (get != nullptr) {
    const UINT dpi = get(window);
    if (dpi > 0) return dpi;
  }
  return dpiOfMonitor(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
}

// MulDiv rounds to the nearest integer and uses a 64-bit product: 15 at 120 DPI is 18.75, giving
// 19.
int scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), kBaseDpi); }

}  // namespace qor::shell::webview2
