// The window shell in a real GTK window under a virtual X display: the page from the qor:
// scheme, the bridge both ways, the window's shape and pixels, the close question, the folder
// chooser and the fatal dialog.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/file_logger.h"
#include "shell/gtk/fatal_dialog.h"
#include "shell/gtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "window_driver.h"

namespace qor::shell::testing {
namespace {

using qor::testing::readBytes;
using qor::testing::TempDir;

std::string probeScript() { return readBytes(QOR_BRIDGE_PROBE); }

// One window run: runGtk on this (the main) thread while `drive` runs on a thread of its own.
// Whatever happens in `drive`, the window is closed afterwards, so a failed check cannot hang
// the run.
class WindowRun {
 public:
  explicit WindowRun(FakeApp& app) : app_(app) {}
  ~WindowRun() {
    // The members are still alive in the destructor body, so the log can be read before the
    // temporary directory goes. HasFailure() covers the current test, including checks that failed
    // on the driver thread.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "QorLauncher.log:\n%s", log().c_str());
  }

  // Blocks until the window has closed and the driver thread has ended: the jthread joins as run()
  // returns, so `drive` may capture the caller's locals by reference. A failed ASSERT_ in `drive`
  // returns from that lambda alone, and closeAnyway() still follows.
  Status run(const std::function<void()>& drive) {
    std::jthread driver([&] {
      drive();
      closeAnyway();
    });
    WindowOptions window;
    window.webviewDataDir = dir_.file("webview");
    return runGtk(app_, window, GtkOptions{.testScript = probeScript()}, &logger_);
  }

  std::string log() const { return readBytes(dir_.file("QorLauncher.log")); }
  const TempDir& dir() const { return dir_; }

 private:
  // Runs on the driver thread. A test that has already shut the application down is left alone, so
  // its count of close requests stays as the test made it.
  void closeAnyway() {
    if (app_.signal.read<bool>([&] { return app_.shutDown; })) return;
    // A busy application would answer quit() with the close question, and nobody is left to answer
    // it.
    app_.signal.update([&] { app_.busy = false; });
    app_.shell().quit();
    if (app_.signal.waitFor([&] { return app_.shutDown; })) return;
    ADD_FAILURE() << "the window did not close on quit()";
    // ADD_FAILURE records and carries on, so the window is still destroyed here, on the GTK
    // thread, when quit() did not work.
    onGtk([] {
      if (GtkWindow* window = mainWindow()) gtk_widget_destroy(GTK_WIDGET(window));
      return true;
    });
  }

  FakeApp& app_;
  TempDir dir_;
  // Declared after dir_, whose path it is built from, and so destroyed before it.
  FileLogger logger_{dir_.file("QorLauncher.log"), Level::Trace};
};

// The defaults of the flags are the opposite of what the test expects, so a shape that was never
// filled in cannot pass.
struct Shape {
  bool found = false;
  std::string title;
  int width = 0;
  int height = 0;
  bool decorated = true;
  bool resizable = true;
  bool decorationsHinted = false;  // the window asks the window manager for its decorations
  GdkWMDecoration decorations{};
};

// Runs on the GTK thread. An unmapped window gives found = false, so the function can be polled
// until the window is up; the early return also keeps the GDK calls off a widget that has no
// GdkWindow yet.
Shape shapeOfMainWindow() {
  Shape shape;
  GtkWindow* window = mainWindow();
  if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return shape;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  shape.found = true;
  shape.title = gtk_window_get_title(window);
  shape.width = gdk_window_get_width(surface);
  shape.height = gdk_window_get_height(surface);
  shape.decorated = gtk_window_get_decorated(window);
  shape.resizable = gtk_window_get_resizable(window);
  // The return value tells a window that asked for no decorations from one that never asked: the
  // first gives true with empty flags, the second false.
  shape.decorationsHinted = gdk_window_get_decorations(surface, &shape.decorations);
  return shape;
}

struct Screenshot {
  bool taken = false;
  bool markerShown = false;  // the probe's green block, where the probe put it
  std::size_t colours = 0;   // distinct colours outside the block, up to a few
};

// GTK thread: the window's pixels as the X server has them.
Screenshot screenshotOfMainWindow(const std::string& savedAs) {
  Screenshot shot;
  GtkWindow* window = mainWindow();
  if (window == nullptr) return shot;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                 gdk_window_get_height(surface));
  if (pixels == nullptr) return shot;
  shot.taken = true;
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* bytes = gdk_pixbuf_read_pixels(pixels);
  // Rows may be padded, so they are stepped by the stride, not by width times channels. With 3
  // channels and a stride of 3300, pixel (60, 60) starts at byte 60 * 3300 + 60 * 3 = 198180. The
  // result is packed as 0xRRGGBB.
  auto pixel = [&](int x, int y) {
    const guchar* p = bytes + y * stride + x * channels;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  // (60, 60) must lie inside the probe's green block. The limits allow for shades: 0x00c800 has
  // red 0, green 200 and blue 0 and counts as the marker, while white fails on red.
  const int marker = pixel(60, 60);
  shot.markerShown =
      ((marker >> 16) & 0xff) < 30 && ((marker >> 8) & 0xff) > 170 && (marker & 0xff) < 30;
  std::set<int> colours;
  // Starts below the block and samples every third pixel both ways. The limit of 4 is checked
  // between rows, so one row can take the count past it; for a 1100 by 660 window the scan is at
  // most 177 rows of 367 samples.
  for (int y = 130; y < gdk_pixbuf_get_height(pixels) && colours.size() < 4; y += 3) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); x += 3) colours.insert(pixel(x, y));
  }
  shot.colours = colours.size();
  // Every call that gets pixels overwrites the file, so after a poll that timed out it shows the
  // last attempt. A failed save is ignored.
  gdk_pixbuf_save(pixels, savedAs.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return shot;
}

nlohmann::json answerOf(const nlohmann::json& answers, std::size_t index) {
  return index < answers.size() ? answers[index] : nlohmann::json();
}

// The driver takes the probe's reports in turn: page, answers, event, painted. The checks after
// run() are made when the driver thread has ended, so they read the application and the log
// without a lock.
TEST(GtkWindow, ShowsThePageAndCarriesCallsAndEventsBothWays) {
  FakeApp app;
  WindowRun window(app);
  const std::string screenshot = std::string(QOR_TEST_OUTPUT) + "/shell_window.png";

  const auto ran = window.run([&] {
    app.shell();
    ASSERT_TRUE(untilGtk([] { return shapeOfMainWindow().found; })) << "the window never mapped";
    const Shape shape = *onGtk([] { return shapeOfMainWindow(); });
    EXPECT_EQ(shape.title, "Veyl Online");
    EXPECT_EQ(shape.width, 1100);
    EXPECT_EQ(shape.height, 660);
    EXPECT_FALSE(shape.decorated);
    EXPECT_FALSE(shape.resizable);
    EXPECT_TRUE(shape.decorationsHinted);
    EXPECT_EQ(shape.decorations, GdkWMDecoration{});

    // The page and its files come from memory under qor://app/, in a secure context.
    const auto page = app.report("page");
    ASSERT_FALSE(page.is_null()) << "the probe never reported from the page";
    EXPECT_EQ(page["href"], "qor://app/index.html");
    EXPECT_EQ(page["secure"], true);
    EXPECT_EQ(page["index"]["status"], 200) << page.dump();
    EXPECT_EQ(page["index"]["type"], "text/html; charset=utf-8") << page.dump();
    EXPECT_EQ(page["missing"]["status"], 404) << page.dump();

    const auto calls = app.report("answers");
    ASSERT_FALSE(calls.is_null()) << "the probe's calls were never all answered";
    const auto& answers = calls["answers"];
    struct Expected {
      std::string op;
      bool ok;
      std::string text;
    };
    // In the order the probe makes its calls. The second Echo carries no argument: the application
    // receives "" and the page gets null. A rejection, a result that is not JSON, an exception and
    // an unknown name all come back as ok = false with a text.
    const std::vector<Expected> expected = {
        {"Echo", true, R"({"a":[1,"ç",null],"b":"</script>"})"},
        {"Echo", true, "null"},
        {"Reject", false, std::string(FakeApp::kRejection)},
        {"NotJson", false, "the result of NotJson is not JSON"},
        {"Throw", false, "the operation failed: boom"},
        {"NoSuchOperation", false, "unknown operation NoSuchOperation"},
    };
    ASSERT_EQ(answers.size(), expected.size()) << calls.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto answer = answerOf(answers, i);
      SCOPED_TRACE(answer.dump());
      EXPECT_EQ(answer["op"], expected[i].op);
      EXPECT_EQ(answer["ok"], expected[i].ok);
      EXPECT_EQ(answer["text"], expected[i].text);
      EXPECT_EQ(answer["idType"], "number");
    }
    // Two calls at once both run: calls never queue behind one another.
    EXPECT_EQ(calls["met"][0]["text"], "true") << calls.dump();
    EXPECT_EQ(calls["met"][1]["text"], "true") << calls.dump();
    // What reached the application: the argument's JSON text, and "" for none. The
    // malformed messages reached nothing.
    const auto echoed = app.signal.read<std::vector<std::string>>([&] { return app.echoed; });
    EXPECT_EQ(echoed, (std::vector<std::string>{R"({"a":[1,"ç",null],"b":"</script>"})", ""}));

    // An event reaches the page as data, whatever it holds.
    const std::string payload = R"({"n":1,"s":"</script>\"')\u2028${x}"})";
    app.shell().emit("test:event", payload);
    const auto event = app.report("event");
    ASSERT_FALSE(event.is_null()) << "the event never reached the page";
    EXPECT_EQ(event["name"], "test:event");
    EXPECT_EQ(event["text"], payload);

    // The page reaches the window's pixels.
    ASSERT_FALSE(app.report("painted").is_null());
    ASSERT_TRUE(untilGtk([screenshot] { return screenshotOfMainWindow(screenshot).markerShown; }))
        << "the page never showed in the window; see " << screenshot;
    const Screenshot shot = *onGtk([screenshot] { return screenshotOfMainWindow(screenshot); });
    EXPECT_TRUE(shot.taken);
    EXPECT_GT(shot.colours, 1u) << "the window is one colour; see " << screenshot;

    app.shell().quit();
    EXPECT_TRUE(app.signal.waitFor([&] { return app.shutDown; }));
  });
  ASSERT_TRUE(ran) << ran.error().message();
  // One request, from the quit() above: closeAnyway() finds shutDown set and does not ask again.
  EXPECT_EQ(app.closeRequests, 1);

  // Every malformed message was logged and dropped.
  const std::string log = window.log();
  std::size_t dropped = 0;
  for (auto at = log.find("bridge message dropped"); at != std::string::npos;
       at = log.find("bridge message dropped", at + 1)) {
    ++dropped;
  }
  // This number is tied to the malformed messages the probe sends, so it changes with the probe.
  EXPECT_EQ(dropped, 9u) << log;
  EXPECT_NE(log.find("WARN  | bridge message dropped: message is not a text"), std::string::npos)
      << log;
}

// Once run() has returned, the shell must still accept calls: those with an answer give an error,
// the others return quietly.
TEST(GtkWindow, ShellCallsAfterTheWindowHasGoneAreDroppedOrFail) {
  FakeApp app;
  WindowRun window(app);
  const auto ran = window.run([&] {
    app.shell().quit();
    EXPECT_TRUE(app.signal.waitFor([&] { return app.shutDown; }));
  });
  ASSERT_TRUE(ran) << ran.error().message();

  Shell& shell = app.shell();
  const auto asked = shell.question(kCloseQuestion);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "the window has closed");
  EXPECT_FALSE(shell.chooseFolder({"Pasta"}));
  shell.emit("test:event", "{}");
  shell.minimise();
  shell.unminimise();
  shell.show();
  shell.quit();
  shell.log(Level::Error, "after the window");
  EXPECT_EQ(window.log().find("after the window"), std::string::npos);
  // Still 1: the second quit() must not reach the application.
  EXPECT_EQ(app.closeRequests, 1);
}

// GTK thread: the question dialog on screen, as the user sees it.
struct QuestionSeen {
  bool found = false;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  std::string focused;  // the button Enter would press
};

// Null when no message dialog is open. The match is by type alone, so any message dialog counts as
// the question.
GtkWidget* openQuestion() { return GTK_WIDGET(findToplevel(GTK_TYPE_MESSAGE_DIALOG)); }

// The question's buttons in order: their response ids are their places.
std::vector<GtkWidget*> buttonsOf(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  // Asks for ids 0, 1, 2 and so on, with the size as the next id: two buttons are found at 0 and
  // 1, and the null for 2 ends the loop. The pointers belong to the dialog and last only as long
  // as it does.
  while (GtkWidget* button = gtk_dialog_get_widget_for_response(
             GTK_DIALOG(dialog), static_cast<gint>(buttons.size()))) {
    buttons.push_back(button);
  }
  return buttons;
}

QuestionSeen questionOnScreen() {
  QuestionSeen seen;
  GtkWidget* dialog = openQuestion();
  if (dialog == nullptr || !gtk_widget_get_mapped(dialog)) return seen;
  seen.found = true;
  seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  seen.text = text != nullptr ? text : "";
  g_free(text);
  for (GtkWidget* button : buttonsOf(dialog)) {
    seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  // GTK_IS_BUTTON is false for null, so a dialog with no focus leaves `focused` empty.
  if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog)); GTK_IS_BUTTON(focus)) {
    seen.focused = gtk_button_get_label(GTK_BUTTON(focus));
  }
  return seen;
}

enum class Trigger { WindowClose, ShellQuit };
enum class Response { Escape, CloseDialog, Enter, ClickSim, ClickNao };

// Runs on the GTK thread. False means there was no dialog, or no button with the wanted label, so
// the test stops instead of waiting for an answer that cannot come.
bool respond(Response response) {
  GtkWidget* dialog = openQuestion();
  if (dialog == nullptr) return false;
  switch (response) {
    case Response::Escape:
      // What the Escape key does in a dialog.
      g_signal_emit_by_name(dialog, "close");
      break;
    case Response::CloseDialog:
      gtk_window_close(GTK_WINDOW(dialog));
      break;
    case Response::Enter:
      // Stands in for the Enter key by activating the focused widget, so it presses the default
      // only while that button holds the focus; the test checks this first.
      gtk_widget_activate(gtk_window_get_focus(GTK_WINDOW(dialog)));
      break;
    case Response::ClickSim:
    case Response::ClickNao: {
      const std::string wanted = response == Response::ClickSim ? "Sim" : "Não";
      for (GtkWidget* button : buttonsOf(dialog)) {
        if (wanted == gtk_button_get_label(GTK_BUTTON(button))) {
          // The answer destroys the dialog and its buttons.
          gtk_button_clicked(GTK_BUTTON(button));
          return true;
        }
      }
      return false;
    }
  }
  return true;
}

// The steps share one window, so their order matters: the four answered with Não must leave it
// open, and the Sim step has to be last because it closes it.
TEST(GtkWindow, ClosingUnderABusyGameAsksFirstAndClosesOnlyOnYes) {
  struct Step {
    const char* name;
    Trigger trigger;
    Response response;
    std::string answer;
    bool closes;
  };
  const std::vector<Step> steps = {
      {"Escape on the window's own close", Trigger::WindowClose, Response::Escape, "Não", false},
      {"the dialog closed on quit()", Trigger::ShellQuit, Response::CloseDialog, "Não", false},
      {"Enter takes the default", Trigger::ShellQuit, Response::Enter, "Não", false},
      {"Não clicked", Trigger::WindowClose, Response::ClickNao, "Não", false},
      {"Sim clicked", Trigger::WindowClose, Response::ClickSim, "Sim", true},
  };

  FakeApp app;
  app.busy = true;
  WindowRun window(app);
  const auto ran = window.run([&] {
    app.shell();
    ASSERT_TRUE(untilGtk([] { return shapeOfMainWindow().found; }));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(*onGtk([] { return mainWindow() != nullptr; })) << "the window has gone";
      if (step.trigger == Trigger::ShellQuit) {
        app.shell().quit();
      } else {
        onGtk([] {
          gtk_window_close(mainWindow());
          return true;
        });
      }
      ASSERT_TRUE(untilGtk([] { return questionOnScreen().found; })) << "no question";
      const QuestionSeen seen = *onGtk([] { return questionOnScreen(); });
      EXPECT_EQ(seen.title, kCloseQuestion.title);
      EXPECT_EQ(seen.text, kCloseQuestion.message);
      EXPECT_EQ(seen.buttons, kCloseQuestion.buttons);
      EXPECT_EQ(seen.focused, "Não");
      const auto response = step.response;
      ASSERT_TRUE(*onGtk([response] { return respond(response); }));
      // Each step adds one answer, so step 0 waits for a size of 1 and reads index 0.
      ASSERT_TRUE(app.signal.waitFor([&] { return app.closeAnswers.size() == i + 1; }));
      const auto answer = app.signal.read<Result<std::string>>([&] { return app.closeAnswers[i]; });
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, step.answer);
    }
    EXPECT_TRUE(app.signal.waitFor([&] { return app.shutDown; }));
  });
  ASSERT_TRUE(ran) << ran.error().message();
  // Five steps, five requests: a sixth would mean that closeAnyway() had to quit as well.
  EXPECT_EQ(app.closeRequests, static_cast<int>(steps.size()));
}

// GTK thread: the folder chooser on screen.
struct ChooserSeen {
  bool found = false;
  std::string title;
  GtkFileChooserAction action{};
  bool createFolders = false;
  bool showHidden = true;
};

ChooserSeen chooserOnScreen() {
  ChooserSeen seen;
  GtkWindow* dialog = findToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  if (dialog == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return seen;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  seen.found = true;
  seen.title = gtk_window_get_title(dialog);
  seen.action = gtk_file_chooser_get_action(chooser);
  seen.createFolders = gtk_file_chooser_get_create_folders(chooser);
  seen.showHidden = gtk_file_chooser_get_show_hidden(chooser);
  return seen;
}

TEST(GtkWindow, FolderChooserAnswersTheChosenFolderOrNothing) {
  FakeApp app;
  WindowRun window(app);
  const std::string chosen = window.dir().file("Jogos");
  std::filesystem::create_directory(chosen);

  struct Case {
    const char* name;
    bool accept;
    std::string answer;
  };
  // Cancelling is a success with an empty path, not an error.
  const std::vector<Case> cases = {{"a folder chosen", true, chosen}, {"cancelled", false, ""}};

  const auto ran = window.run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // chooseFolder blocks until the dialog is answered, and this thread is the one that answers
      // it, so the call gets a thread of its own.
      auto answer = std::async(std::launch::async, [&] {
        return app.shell().chooseFolder({.title = "Escolha a pasta de instalação"});
      });
      ASSERT_TRUE(untilGtk([] { return chooserOnScreen().found; })) << "no folder chooser";
      const ChooserSeen seen = *onGtk([] { return chooserOnScreen(); });
      EXPECT_EQ(seen.title, "Escolha a pasta de instalação");
      EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_TRUE(seen.createFolders);
      EXPECT_FALSE(seen.showHidden);
      if (c.accept) {
        // As a user would: the folder is selected in the chooser, then Select is pressed.
        onGtk([chosen] {
          auto* chooser = GTK_FILE_CHOOSER(findToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG));
          return gtk_file_chooser_select_filename(chooser, chosen.c_str()) == TRUE;
        });
        // Selecting can take effect later, once the chooser has loaded the folder, so the
        // selection is polled; a response sent too early could carry no folder.
        ASSERT_TRUE(untilGtk([chosen] {
          auto* chooser = GTK_FILE_CHOOSER(findToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG));
          gchar* selected = gtk_file_chooser_get_filename(chooser);
          const bool done = selected != nullptr && chosen == selected;
          g_free(selected);
          return done;
        })) << "the folder was never selected";
      }
      const bool accept = c.accept;
      onGtk([accept] {
        gtk_dialog_response(GTK_DIALOG(findToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)),
                            accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        return true;
      });
      ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
      const auto folder = answer.get();
      ASSERT_TRUE(folder) << folder.error().message();
      EXPECT_EQ(*folder, c.answer);
    }
  });
  ASSERT_TRUE(ran) << ran.error().message();
}

// showFatalDialog holds the main thread until the dialog is dismissed, so a second thread waits
// for it, reads it and answers. The jthread joins at the end of the test.
TEST(FatalDialog, ShowsTheTextUntilDismissed) {
  struct Seen {
    bool found = false;
    std::string title;
    std::string text;
    GtkMessageType type{};
  };
  std::jthread dismiss([] {
    const bool shown = untilGtk([] { return findToplevel(GTK_TYPE_MESSAGE_DIALOG) != nullptr; });
    ASSERT_TRUE(shown);
    const Seen seen = *onGtk([] {
      GtkWindow* dialog = findToplevel(GTK_TYPE_MESSAGE_DIALOG);
      Seen s{.found = true, .title = gtk_window_get_title(dialog)};
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, "message-type", &s.type, nullptr);
      s.text = text;
      g_free(text);
      // Responding comes last: the dialog may be gone after it, so title, text and type are copied
      // out first.
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
      return s;
    });
    EXPECT_EQ(seen.title, "Veyl Online Launcher");
    EXPECT_EQ(seen.text, "listening on 127.0.0.1:1: permission denied");
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
  });
  showFatalDialog("Veyl Online Launcher", "listening on 127.0.0.1:1: permission denied");
}

}  // namespace
}  // namespace qor::shell::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qor::shell::testing::useTestHome();
  // A missing display ends the run with 1, a failure, before a test can try to open a window.
  if (!qor::shell::displayAvailable()) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
