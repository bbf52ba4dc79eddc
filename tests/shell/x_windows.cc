#include "x_windows.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qor::shell::testing {

namespace {

std::vector<std::pair<int, int>> query(Display* x, const std::string& title) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<std::pair<int, int>> found;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) == 0 || name == nullptr) continue;
    XWindowAttributes attributes;
    if (title == name && XGetWindowAttributes(x, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      found.emplace_back(attributes.width, attributes.height);
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::vector<std::pair<int, int>> xWindowsTitled(const std::string& title) {
  GdkDisplay* display = gdk_display_get_default();
  // Another process's window may go between listing it and reading it: that X error is
  // expected, and must not end the test.
  gdk_x11_display_error_trap_push(display);
  auto found = query(gdk_x11_display_get_xdisplay(display), title);
  gdk_x11_display_error_trap_pop_ignored(display);
  return found;
}

}  // namespace qor::shell::testing
