// What the window tests share: a fake application that records what the shell hands it, and
// a way for a test's driver thread to look into the GTK thread while the window runs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace qor::shell::testing {

using namespace std::chrono_literals;

// Bounds every wait, so that a broken shell fails a test instead of hanging it. Generous: a
// web view's first start on a busy machine under a sanitizer takes a while.
constexpr auto kHangGuard = std::chrono::seconds(90);

// The question the launcher asks before it closes under a running game.
inline const QuestionDialog kCloseQuestion{
    .title = "Veyl Online",
    .message = "Fechar o launcher desconecta o jogo. Fechar mesmo assim?",
    .buttons = {"Sim", "Não"},
    .defaultButton = "No",
    .cancelButton = "No",
};

// Points the user's folders (and the runtime folder with the single-instance lock) at a folder
// of the test process's own, so that nothing GTK, WebKit or a launcher writes lands in the real
// ones. Call first in main().
inline void useTestHome() {
  static const qor::testing::TempDir home;
  for (const char* name :
       {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const std::string folder = home.file(name);
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv(name, folder.c_str(), 1);
  }
  // No session bus here: GTK's settings (the file chooser's) stay in memory.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // Web processes may still be finishing when the folders go at exit.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// Waits for a condition that other threads make true.
class Signal {
 public:
  void update(const std::function<void()>& change) {
    std::lock_guard lock(mu_);
    change();
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool()>& ready) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangGuard, ready);
  }
  template <typename T>
  T read(const std::function<T()>& get) {
    std::lock_guard lock(mu_);
    return get();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// An application that records what reaches it. Its operations:
//   Report   the probe script's observations (kept in `reports`)
//   Echo     answers with its argument (kept in `echoed`)
//   Reject   rejects with a text full of quotes and markup
//   NotJson  answers with text that is not JSON
//   Throw    throws
//   Meet     answers true only when another Meet runs at the same time
// Closing asks kCloseQuestion while `busy`, and closes on "Sim" only. A second launch
// un-minimises and shows the window, as the launcher does.
class FakeApp : public Application {
 public:
  static constexpr std::string_view kRejection = "falhou: \"aspas\" 'e' </script> ${x} \\ \u2028";

  void startup(Shell& shell) override {
    signal.update([&] { shell_ = &shell; });
  }

  bool beforeClose() override {
    bool asking = false;
    signal.update([&] {
      ++closeRequests;
      asking = busy;
    });
    if (!asking) return false;
    auto answer = shell().question(kCloseQuestion);
    signal.update([&] { closeAnswers.push_back(answer); });
    return !(answer && *answer == "Sim");
  }

  void shutdown() override {
    signal.update([&] { shutDown = true; });
  }

  void onSecondInstance(const std::vector<std::string>& args, const std::string& cwd) override {
    signal.update([&] {
      secondArgs = args;
      secondCwd = cwd;
      ++secondLaunches;
    });
    shell().unminimise();
    shell().show();
  }

  CallResult call(std::string_view operation, std::string_view argument) override {
    const std::string arg(argument);
    if (operation == "Report") {
      signal.update([&] { reports.push_back(nlohmann::json::parse(arg)); });
      return CallResult::ok("");
    }
    if (operation == "Echo") {
      signal.update([&] { echoed.push_back(arg); });
      return CallResult::ok(arg);
    }
    if (operation == "Reject") return CallResult::rejected(std::string(kRejection));
    if (operation == "NotJson") return CallResult::ok("{not json");
    if (operation == "Throw") throw std::runtime_error("boom");
    if (operation == "Meet") {
      signal.update([&] { ++meeting; });
      const bool met = signal.waitFor([&] { return meeting >= 2; });
      return CallResult::ok(met ? "true" : "false");
    }
    return CallResult::unknown();
  }

  Shell& shell() {
    if (!signal.waitFor([&] { return shell_ != nullptr; })) {
      throw std::runtime_error("the start-up hook never ran");
    }
    return *signal.read<Shell*>([&] { return shell_; });
  }

  // The first report of `step`, once it has arrived; null when it did not in time.
  nlohmann::json report(const std::string& step) {
    nlohmann::json found;
    signal.waitFor([&] {
      for (const auto& report : reports) {
        if (report.value("step", "") == step) {
          found = report;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Signal signal;
  // Guarded by signal.
  bool busy = false;
  int closeRequests = 0;
  std::vector<Result<std::string>> closeAnswers;
  bool shutDown = false;
  std::vector<nlohmann::json> reports;
  std::vector<std::string> echoed;
  std::vector<std::string> secondArgs;
  std::string secondCwd;
  int secondLaunches = 0;
  int meeting = 0;

 private:
  Shell* shell_ = nullptr;
};

namespace detail {
inline gboolean runQueued(gpointer task) {
  (*static_cast<std::function<void()>*>(task))();
  return G_SOURCE_REMOVE;
}
inline void deleteQueued(gpointer task) { delete static_cast<std::function<void()>*>(task); }
}  // namespace detail

// From a driver thread: runs `look` on the GTK thread and returns what it returned; nothing
// when the loop did not run it in time. Always queued (never run on the calling thread), so a
// loop that has ended simply never runs it. `look` must capture by value.
template <typename Look>
auto onGtk(Look look) -> std::optional<std::invoke_result_t<Look>> {
  using Seen = std::invoke_result_t<Look>;
  auto promise = std::make_shared<std::promise<Seen>>();
  auto seen = promise->get_future();
  g_idle_add_full(G_PRIORITY_DEFAULT, &detail::runQueued,
                  new std::function<void()>([promise, look] { promise->set_value(look()); }),
                  &detail::deleteQueued);
  if (seen.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
  return seen.get();
}

// Asks the GTK thread until `holds` is true of what it sees, or the guard runs out. Each round
// waits for the loop to turn, not for a fixed time.
template <typename Look>
bool untilGtk(Look holds) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = onGtk(holds);
    if (!seen) return false;
    if (*seen) return true;
    std::this_thread::sleep_for(20ms);  // a polling interval: the condition is re-checked
  }
  return false;
}

// GTK thread: the visible toplevel of exactly `type` with `title`; null when there is none.
inline GtkWindow* findToplevel(GType type, std::string_view title = {}) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = all; item != nullptr && found == nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* name = gtk_window_get_title(window);
    if (G_OBJECT_TYPE(window) == type && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        (title.empty() || (name != nullptr && title == name))) {
      found = window;
    }
  }
  g_list_free(all);
  return found;
}

// GTK thread: the launcher's main window (a plain GtkWindow titled "Veyl Online").
inline GtkWindow* mainWindow() { return findToplevel(GTK_TYPE_WINDOW, "Veyl Online"); }

}  // namespace qor::shell::testing
