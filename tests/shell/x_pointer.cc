/*
 * Drives another process's windows through an Xlib connection and the XTEST extension. open()
 * makes the connection and hands it to the session, and the other calls go through that one
 * Display. windowTitled() gives a rectangle in root coordinates, the same ones pixel() and click()
 * take. Windows can vanish at any moment, so open() also installs a process-wide handler that
 * ignores X errors, and failed lookups come back as empty optionals.
 */
#include "x_pointer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qor::shell::testing {

// Closes the connection on every path, including the returns in open() that give up; a null
// display means it never opened.
struct XSession::State {
  Display* display = nullptr;
  ~State() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

namespace {

// Another process's window may go between listing and reading it: that error is expected and
// must not end the test (Xlib's default handler exits).
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::optional<std::string> titleOf(Display* x, Window window) {
  char* name = nullptr;
  if (XFetchName(x, window, &name) == 0 || name == nullptr) return std::nullopt;
  std::string title(name);
  XFree(name);
  return title;
}

std::vector<Window> childrenOf(Display* x, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return found;
  found.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return found;
}

// Depth first, with `depth` the levels still to descend below this one: windowTitled's 3 covers
// four levels, from the root's children down.
std::optional<Window> findTitled(Display* x, Window under, const std::string& title, int depth) {
  for (const Window child : childrenOf(x, under)) {
    XWindowAttributes attributes;
    // A window is viewable only if its ancestors are mapped too, so skipping one here loses no
    // viewable window beneath it.
    if (XGetWindowAttributes(x, child, &attributes) == 0 || attributes.map_state != IsViewable) {
      continue;
    }
    if (titleOf(x, child) == title) return child;
    if (depth > 0) {
      if (auto inner = findTitled(x, child, title, depth - 1)) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

XSession::XSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
XSession::XSession(XSession&&) noexcept = default;
XSession& XSession::operator=(XSession&&) noexcept = default;
XSession::~XSession() = default;

std::optional<XSession> XSession::open() {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) return std::nullopt;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(state->display, &event, &error, &major, &minor)) return std::nullopt;
  XSetErrorHandler(ignoreErrors);
  return XSession(std::move(state));
}

bool XSession::windowManagerRuns() {
  Display* x = state_->display;
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int read = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &items, &after, &data);
  // A missing property still reads as Success, but with no type and no items, hence the checks on
  // both.
  const bool named = read == Success && type == XA_WINDOW && items == 1;
  if (data != nullptr) XFree(data);
  return named;
}

std::optional<ScreenRect> XSession::windowTitled(const std::string& title) {
  Display* x = state_->display;
  XSync(x, False);
  const auto window = findTitled(x, DefaultRootWindow(x), title, /*depth=*/3);
  if (!window) return std::nullopt;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x, *window, &attributes) == 0) return std::nullopt;
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the origin is translated to the root.
  if (!XTranslateCoordinates(x, *window, DefaultRootWindow(x), 0, 0, &rootX, &rootY, &child)) {
    return std::nullopt;
  }
  return ScreenRect{rootX, rootY, attributes.width, attributes.height};
}

std::optional<Rgb> XSession::pixel(int x, int y) {
  Display* display = state_->display;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  // Xvfb's 24-bit TrueColor screen: the masks say where each colour sits.
  auto channel = [value](unsigned long mask) {
    // A zero mask would keep the loop below from ending.
    if (mask == 0) return std::uint8_t{0};
    // The shift is the place of the mask's lowest set bit: mask 0xff00 gives 8, so value 0x12ab34
    // yields 0xab.
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) & 0xffu);
  };
  const Rgb colour{channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
  XDestroyImage(image);
  return colour;
}

void XSession::click(int x, int y) {
  Display* display = state_->display;
  // CurrentTime is 0, which XTest takes as no delay; the XSync after it makes sure the server has
  // handled the move before the pause starts.
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XSync(display, False);
  // A pause between the move and the press, as a hand makes: the page sees the pointer arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

}  // namespace qor::shell::testing
