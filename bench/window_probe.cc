// bench/window's eyes and hands on the X display: when a window appears and first shows its
// page, and minimising and restoring it as a window manager does.
//
//   qor-window-probe watch TITLE SINCE [--paint]
//       Waits (up to 30 s) for a top-level window titled TITLE to be viewable and prints
//       {"mapped":S} or, with --paint, {"mapped":S,"painted":S}: seconds since SINCE (Unix time,
//       as `date +%s.%N` prints it). "painted" is the first moment the window's pixels along
//       the row 300 px from its top show the page (more than 16 distinct colours); until the
//       page draws, that row is the window's plain background. The row is read every 5 ms.
//   qor-window-probe hide TITLE | show TITLE
//       Unmaps or maps the window, as a window manager does when it minimises or restores it
//       (GTK reads an unmap it did not ask for as "iconified").
// Exit 0, 1 when the window was not found or never painted in time, 2 on bad usage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr auto kTimeout = 30s;
constexpr auto kPollInterval = 5ms;
constexpr int kPaintRow = 300;
constexpr std::size_t kPaintedColours = 16;

// Another client's window may vanish between listing and reading it: ignore that error.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

std::optional<Window> findTitled(Display* x, const std::string& title, bool viewable) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return {};
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) == 0 || name == nullptr) continue;
    XWindowAttributes attributes;
    if (title == name && XGetWindowAttributes(x, children[i], &attributes) != 0 &&
        (!viewable || attributes.map_state == IsViewable)) {
      found = children[i];
    }
    XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool painted(Display* x, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.height <= kPaintRow) {
    return false;
  }
  XImage* row = XGetImage(x, window, 0, kPaintRow, attributes.width, 1, AllPlanes, ZPixmap);
  if (row == nullptr) return false;
  std::set<unsigned long> colours;
  for (int column = 0; column < attributes.width && colours.size() <= kPaintedColours; ++column) {
    colours.insert(XGetPixel(row, column, 0));
  }
  XDestroyImage(row);
  return colours.size() > kPaintedColours;
}

double secondsSince(double since) {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - since;
}

int watch(Display* x, const std::string& title, double since, bool paint) {
  const auto deadline = Clock::now() + kTimeout;
  std::optional<Window> window;
  double mapped = 0;
  while (Clock::now() < deadline) {
    if (!window) {
      window = findTitled(x, title, /*viewable=*/true);
      if (window) mapped = secondsSince(since);
    }
    if (window && !paint) {
      std::printf("{\"mapped\":%.3f}\n", mapped);
      return 0;
    }
    if (window && painted(x, *window)) {
      std::printf("{\"mapped\":%.3f,\"painted\":%.3f}\n", mapped, secondsSince(since));
      return 0;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::fprintf(stderr, "qor-window-probe: %s was not %s within %lld s\n", title.c_str(),
               window ? "painted" : "shown", static_cast<long long>(kTimeout.count()));
  return 1;
}

int setMapped(Display* x, const std::string& title, bool map) {
  const auto window = findTitled(x, title, /*viewable=*/false);
  if (!window) {
    std::fprintf(stderr, "qor-window-probe: no window titled %s\n", title.c_str());
    return 1;
  }
  if (map) {
    XMapWindow(x, *window);
  } else {
    XUnmapWindow(x, *window);
  }
  XSync(x, False);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: qor-window-probe watch TITLE SINCE [--paint] | hide TITLE | show TITLE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string title = argv[2];
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) {
    std::fprintf(stderr, "qor-window-probe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(&ignoreXError);
  int status = 2;
  if (command == "watch" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "--paint"))) {
    status = watch(x, title, std::strtod(argv[3], nullptr), argc == 5);
  } else if ((command == "hide" || command == "show") && argc == 3) {
    status = setMapped(x, title, command == "show");
  } else {
    status = usage();
  }
  XCloseDisplay(x);
  return status;
}
