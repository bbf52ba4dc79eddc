// The application object: one per process, alive until the process ends. Its bound operations
// are what the page calls (records.h gives their JSON); its hooks are what the window shell
// calls. Each operation lives in the source file of its concern (startup_check.cc, status.cc,
// session.cc, settings.cc, update_command.cc, install.cc, lifecycle.cc, play.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/http_client.h"
#include "endpoint/endpoint.h"
#include "launcher/records.h"
#include "launcher/session.h"
#include "patcher/update.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace qor::tunnel {
class Tunnel;
}
namespace qor::patcher {
class RateLimit;
}

namespace qor::launcher {

inline constexpr std::string_view kVersion = "1.0.0";

class App : public shell::Application {
 public:
  // `clientDir` is the game client folder; every file the launcher touches is found from it.
  // A relative one is taken against the working folder once, here (absoluteFolder): the
  // programs the launcher starts change into the client folder before they run.
  explicit App(std::string clientDir);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- window shell hooks ---
  void startup(shell::Shell& shell) override;
  bool beforeClose() override;
  // Ends the application's work: refuses every later call, cancels the update run and the other
  // calls that honour the application's context, waits up to shutdownLimit for the calls and
  // tasks under way, closes the relay and joins a game supervision whose game has ended. A game
  // that still runs goes on without the launcher (see settled).
  void shutdown() override;
  void onSecondInstance(const std::vector<std::string>& args, const std::string& cwd) override;
  // Numbers calls in the order they arrive (see shell::Application::arrive).
  std::uint64_t arrive() override;
  shell::CallResult call(std::string_view operation, std::string_view argumentJson,
                         std::uint64_t arrival) override;
  // A call numbered as it comes in.
  shell::CallResult call(std::string_view operation, std::string_view argumentJson) override;

  // --- bound operations ---
  Startup CheckStartup();
  InstallResult ChooseInstallFolder();
  void Close();
  Result<std::optional<std::vector<NewsItem>>> GetNews();
  std::vector<std::string> GetResolutions();
  Result<Settings> GetSettings();
  Status GetStatus();
  InstallResult Install();
  void Minimize();
  void OpenClientFolder();
  Result<PlayResult> Play();
  qor::Status SaveSettings(const Settings& settings);
  // `arrival` (the call's number from arrive(); 0: numbered now) places the call among the
  // others for CancelUpdate. After a run that did not finish, the next goes on from it: a
  // verification goes on verifying (see VerifyFiles), and the file counts of its reports go on
  // from the files already put in place. A run that ends ok leaves nothing to go on from.
  UpdateResult StartUpdate(std::uint64_t arrival = 0);
  // Ends the update runs whose calls arrived before this one, at once, also those still
  // starting (checking the game, loading the endpoint): each answers with the code "canceled"
  // and keeps its partial files, which the next run resumes.
  void CancelUpdate(std::uint64_t arrival = 0);
  // An update run that trusts none of what the launcher remembers about the client's files:
  // every file is hashed and whatever differs is replaced. Answers as StartUpdate does, and
  // CancelUpdate ends it the same way. A verification that did not finish is gone on with by
  // the next StartUpdate or VerifyFiles, which hashes only the files it has not confirmed (or
  // that changed since).
  UpdateResult VerifyFiles(std::uint64_t arrival = 0);

  // --- internal operations, shared between the concerns ---
  const std::string& clientDir() const { return clientDir_; }
  // Logs at information level through the shell, once the shell is known.
  template <typename... Args>
  void logf(std::string_view fmt, const Args&... args) {
    logLine(format(fmt, args...));
  }
  void logLine(const std::string& message);
  // The game executable's file name, from "Veyl_usa.ini".
  std::string gameExe() const;
  // The endpoint, or the one message the user sees for any configuration failure. A mirror
  // that is not a valid base URL is left out of it, logged once for the life of the App.
  Result<endpoint::Endpoint> serverConfig() const;
  // A play is under way, the game runs, or the relay still carries a connection.
  bool gameBusy();
  // Takes the relay out of the application and closes it.
  void closeGame();
  // Sends "game:state".
  void emitGame(bool running);
  // Closes the launcher for good, without the question.
  void quit();
  bool preventClose();
  bool confirmQuit();
  InstallResult installAt(const std::string& target);
  void scrubServerINI();
  Result<SessionAnswer> newSession();

  // How long a game must have run for its relay to be closed once idle, and for how long idle.
  std::chrono::nanoseconds gameMinimumRun = std::chrono::seconds(60);
  std::chrono::nanoseconds gameIdle = std::chrono::seconds(10);

  // How long shutdown waits for the calls and tasks under way.
  std::chrono::milliseconds shutdownLimit = std::chrono::seconds(5);
  // True when nothing of the application runs: no call, no task of its own, no game
  // supervision. After shutdown, false means work outlived the wait (or a game still runs), and
  // the process must end without destroying what that work may still touch.
  bool settled();
  // The application's context, cancelled at shutdown: what a long call waits on.
  std::stop_token stopping() const { return stop_.get_token(); }

  // Asks whether to close while a game is busy; true closes. Set to confirmQuit by default.
  std::function<bool()> askQuit;
  // Called once, as soon as closing is decided (a close the before-close hook lets through, or
  // shutdown, whichever comes first), before shutdown waits for the work under way. The start
  // lets the single-instance guard go here, so that a launcher started from now on (this one's
  // successor after a self-update) runs rather than handing over to one that is closing. Set it
  // before the window opens.
  std::function<void()> onClosing;
  // What a successor (the copy an installation moves to, the new launcher of a self-update) is
  // started with after "--after-update": the way this launcher was started (headless through
  // its standard streams, say), so that whatever drives it goes on driving its successor.
  std::vector<std::string> successorArgs;
  // When set, the play flow takes its session from here instead of the session service.
  std::function<Result<SessionAnswer>()> session;

 private:
  struct PlayTunnel {
    std::shared_ptr<tunnel::Tunnel> tunnel;
    bool newlyOpened = false;
  };
  // The kept relay re-keyed, or a new one.
  Result<PlayTunnel> playTunnel(const std::shared_ptr<tunnel::Tunnel>& kept,
                                const std::string& key);
  // Follows a started game until it ends; closes the relay after a long run.
  void superviseGame(const std::shared_ptr<tunnel::Tunnel>& relay,
                     const platform::WaitFunction& wait);
  // Starts the supervision of a started game, after joining the one of the game before.
  void supervise(std::shared_ptr<tunnel::Tunnel> relay, platform::WaitFunction wait);
  // Joins the game supervision when it ends before `deadline` (a game that still runs is not
  // waited for); true when none is left.
  bool joinSupervision(std::chrono::steady_clock::time_point deadline);
  // Runs `task` on a thread of its own, counted as work that shutdown waits for; false (and
  // nothing runs) once shutdown has begun or no thread can be had.
  bool runTask(std::function<void()> task);
  // Counts one call or task while it runs; refused (counting nothing) once shutdown has begun.
  class Work {
   public:
    explicit Work(App& app);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    App& app_;
    bool admitted_;
  };
  shell::Shell* shell() const { return ctx_.load(); }
  // Registers an update run's stop source for CancelUpdate while it lives.
  class UpdateRun {
   public:
    // Stopped at once when a CancelUpdate that arrived after `arrival` came already.
    UpdateRun(App& app, std::uint64_t arrival);
    ~UpdateRun();
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;
    std::stop_token token() const { return stop_.get_token(); }
    // The player ended the run (not the launcher's shutdown).
    bool canceledByPlayer() const;

   private:
    App& app_;
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> onShutdown_;
  };
  struct RunningUpdate {
    std::uint64_t arrival;
    std::stop_source stop;
  };
  // What the runs that did not finish leave for the next one.
  struct Unfinished {
    // A verification did not finish: the next run verifies too, from what it confirmed.
    bool verifying = false;
    std::shared_ptr<const patcher::ConfirmedFiles> confirmed;
    // Files put in place since the last run that finished, which the counts go on from.
    std::int64_t filesDone = 0;
  };
  // StartUpdate, or with `verifyAll` VerifyFiles.
  UpdateResult runUpdate(bool verifyAll, std::uint64_t arrival);
  // Starts a launcher copy with "--after-update" and quits 300 ms later.
  qor::Status handOver(const std::string& program, const std::string& workingDir);
  // Runs onClosing, the first time only.
  void closing();

  const std::string clientDir_;
  HttpClient http_;                          // 6 s for a whole exchange
  std::atomic<shell::Shell*> ctx_{nullptr};  // set once by startup
  std::stop_source stop_;                    // the application's context; requested at shutdown
  // The player's download limit, shared by every update run: each run starts it at the stored
  // rate, and SaveSettings changes it for the runs under way.
  std::shared_ptr<patcher::RateLimit> downloadLimit_;

  std::mutex mu_;  // guards game_, running_, quitting_; taken before a relay's own lock
  std::shared_ptr<tunnel::Tunnel> game_;
  bool running_ = false;
  bool quitting_ = false;

  std::atomic<std::uint64_t> arrivals_{0};  // the number of the last call to arrive
  std::mutex updatesMu_;                    // guards updates_, canceledBefore_, unfinished_
  std::vector<RunningUpdate> updates_;      // the update runs under way, for CancelUpdate
  std::uint64_t canceledBefore_ = 0;        // runs of calls that arrived before this are canceled
  Unfinished unfinished_;
  std::mutex workMu_;  // guards working_, closed_ and supervising_
  std::condition_variable workChanged_;
  int working_ = 0;             // calls and tasks under way
  bool closed_ = false;         // shutdown has begun: no call or task starts any more
  bool supervising_ = false;    // a game supervision has not finished yet
  std::once_flag closingOnce_;  // onClosing has run

  // The mirrors serverConfig() has logged as left out (their log lines), so that each is logged
  // once however often the endpoint is loaded; at most 64 of them.
  mutable std::mutex leftOutMu_;  // guards leftOutLogged_
  mutable std::vector<std::string> leftOutLogged_;

  std::mutex supervisorMu_;  // guards supervisor_; never taken by the supervision itself
  std::jthread supervisor_;  // the last started game's; at most one still waits for a game
};

// Waits for the game; after a run of at least `minimumRun` closes the relay once it has been
// without connections for `idle` and returns true; after a shorter run leaves it open.
bool watchGame(tunnel::Tunnel& relay, const platform::WaitFunction& wait,
               std::chrono::nanoseconds idle, std::chrono::nanoseconds minimumRun);

// `folder` as an absolute path: a relative one joined to the current working folder, with its
// "." segments and doubled separators left out; unchanged when already absolute, or when the
// working folder cannot be found.
std::string absoluteFolder(const std::string& folder);

// Starts a relay to the endpoint's servers with `key`, its log lines going to `log`.
[[nodiscard]] Result<std::shared_ptr<tunnel::Tunnel>> openTunnel(
    const endpoint::Endpoint& endpoint, const std::string& key,
    std::function<void(const std::string&)> log);

}  // namespace qor::launcher
