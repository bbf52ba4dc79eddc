// The X server as a player's hands and eyes, for tests that drive another process's window:
// find a window by its title wherever a window manager put it, read what it shows, and move and
// press the real pointer (XTest). Xlib's macros stay in x_pointer.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qor::shell::testing {

// A top-level window as the screen shows it: its place on the root window and its size.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// One connection to the display named by $DISPLAY.
class XSession {
 public:
  // Empty when no display can be opened or the server lacks the XTEST extension.
  static std::optional<XSession> open();
  XSession(XSession&&) noexcept;
  XSession& operator=(XSession&&) noexcept;
  ~XSession();

  // Whether a window manager runs (it names itself on the root window, as EWMH asks).
  bool windowManagerRuns();
  // The viewable window titled `title`, searched through every level (a window manager puts
  // each client inside a frame of its own).
  std::optional<ScreenRect> windowTitled(const std::string& title);
  // The colour the screen shows at (x, y) of the root window.
  std::optional<Rgb> pixel(int x, int y);
  // Moves the pointer to (x, y) of the root window and clicks its first button there.
  void click(int x, int y);

 private:
  struct State;
  explicit XSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qor::shell::testing
