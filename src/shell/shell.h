// The seam between the application and its window shell.
//
// The application (App) sees its window only through Shell: it logs, emits events to the page,
// asks questions, picks folders and moves the window. The shell sees the application only
// through Application: the lifecycle hooks and the bound operations, which carry JSON data in
// and out and never code. Two shells implement this: the GTK window and the headless HTTP
// bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::shell {

// Log levels, as the log file's prefixes name them.
enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5, Fatal = 6 };

struct QuestionDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // e.g. {"Sim", "Não"}
  std::string defaultButton;         // "No" names the negative answer
  std::string cancelButton;
};

struct FolderDialog {
  std::string title;
  bool canCreateFolders = true;
  bool showHiddenFiles = false;
};

// What the application may ask of its shell. Every member may be called from any thread; the
// shell marshals to its own loop as needed. Calls made before the window exists or after it has
// gone are dropped (log, emit) or fail (dialogs).
class Shell {
 public:
  virtual ~Shell() = default;

  virtual void log(Level level, std::string_view message) = 0;
  // Sends `event` with one JSON payload to every handler the page registered for it.
  virtual void emit(std::string_view event, std::string_view payloadJson) = 0;
  // Blocks until answered; the answer is the chosen button's text.
  [[nodiscard]] virtual Result<std::string> question(const QuestionDialog& dialog) = 0;
  // Blocks until answered; the empty text when the user cancelled.
  [[nodiscard]] virtual Result<std::string> chooseFolder(const FolderDialog& dialog) = 0;
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void show() = 0;
  // Asks the window to close: the before-close hook runs first and may keep it open.
  virtual void quit() = 0;
};

// The answer to one bound call.
struct CallResult {
  enum class Kind { Ok, Rejected, UnknownOperation };
  Kind kind = Kind::Ok;
  // Ok: the result as JSON ("null" for none). Rejected: the failure's text for the page.
  std::string value;

  static CallResult ok(std::string json) { return {Kind::Ok, std::move(json)}; }
  static CallResult rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static CallResult unknown() { return {Kind::UnknownOperation, {}}; }
};

// What the shell needs from the application.
class Application {
 public:
  virtual ~Application() = default;

  // Once the window exists, on a thread of its own.
  virtual void startup(Shell& shell) = 0;
  // On every close request, the window's own and quit() alike; true keeps the window open.
  virtual bool beforeClose() = 0;
  // After the window's loop has ended, before the process ends, on the shell's own thread:
  // ends the application's work (bounded: it may wait a few seconds for calls under way). Every
  // shell calls it; calls that arrive later are refused by the application.
  virtual void shutdown() = 0;
  // A later launch handed over its arguments (without the program name) and working folder.
  virtual void onSecondInstance(const std::vector<std::string>& args, const std::string& cwd) = 0;
  // One bound operation with its JSON argument (empty for none). Runs on the caller's thread;
  // the shell gives every call a thread of its own, so calls run side by side.
  virtual CallResult call(std::string_view operation, std::string_view argumentJson) = 0;
  // Calls run side by side, so one the page made later may run first. The shell therefore
  // numbers each call as it arrives, on the thread that receives the page's calls, one at a
  // time in the order the page made them, before the call's own thread starts, and hands the
  // number to call() below: with it the application can honour that order (a pause sent right
  // after a start stops that start). Numbers grow; by default every call gets 0.
  virtual std::uint64_t arrive() { return 0; }
  // call() for a call that arrive() numbered `arrival`; by default the number goes unused.
  virtual CallResult call(std::string_view operation, std::string_view argumentJson,
                          std::uint64_t arrival) {
    (void)arrival;
    return call(operation, argumentJson);
  }
};

// The window every shell opens.
struct WindowOptions {
  std::string title = "Veyl Online";
  int width = 1100;
  int height = 660;
  bool resizable = false;
  bool frameless = true;
  std::uint8_t background[4] = {12, 10, 9, 255};
  std::string singleInstanceId = "c7f1f5a2-qor-veyl-online-launcher";
  std::string webviewDataDir;  // the web view's own data folder
};

}  // namespace qor::shell
