#include "shell/stdio/stdio_shell.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "shell/bridge_message.h"
#include "shell/shell_tasks.h"
#include "shell/stdio/line_reader.h"

namespace qor::shell {
namespace {

const Error kWindowGone("the window has closed");

// How long the end of a run waits for the reading thread once its read was cancelled, and for
// the answers of the calls under way once the application has shut down (it refuses them by
// then, so they come at once unless a call is stuck).
constexpr auto kReaderLimit = std::chrono::seconds(2);
constexpr auto kAnswersLimit = std::chrono::seconds(5);

void toStandardError(std::string_view text) {
  const std::string line = "QorLauncher: " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

class StdioShell final : public Shell, public std::enable_shared_from_this<StdioShell> {
 public:
  StdioShell(Application& app, std::shared_ptr<StdioPort> port, FileLogger* logger,
             StdioOptions options)
      : app_(app), options_(std::move(options)), logger_(logger), port_(std::move(port)) {
    if (!options_.complain) options_.complain = toStandardError;
  }

  void log(Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (logger_ != nullptr) logger_->write(level, message);
  }

  void emit(std::string_view event, std::string_view payloadJson) override {
    writeLine(eventJson(event, payloadJson));
  }

  Result<std::string> question(const QuestionDialog& dialog) override {
    if (!live()) return fail(kWindowGone);
    log(Level::Info, format("question %q answered %q", dialog.message, options_.answer));
    return options_.answer;
  }

  Result<std::string> chooseFolder(const FolderDialog& dialog) override {
    if (!live()) return fail(kWindowGone);
    log(Level::Info, format("folder chooser %q answered %q", dialog.title, options_.chooseFolder));
    return options_.chooseFolder;
  }

  void minimise() override { emit("shell:window", R"({"state":"minimized"})"); }
  void unminimise() override { emit("shell:window", R"({"state":"normal"})"); }
  void show() override { emit("shell:window", R"({"state":"normal"})"); }

  // Runs the before-close hook on a thread of its own (it may ask a question); unless the
  // hook keeps the launcher open, the run ends.
  void quit() override {
    {
      std::lock_guard lock(mu_);
      if (!live_ || closing_) return;
      ++asking_;
    }
    const bool started = runDetached(*this, "the before-close hook", [self = shared_from_this()] {
      const bool keep = askBeforeClose(self->app_, *self);
      std::lock_guard lock(self->mu_);
      --self->asking_;
      if (!keep) self->closing_ = true;
      self->changed_.notify_all();
    });
    if (!started) {
      std::lock_guard lock(mu_);
      --asking_;
      changed_.notify_all();
    }
  }

  void answerCall(std::int64_t id, const PageReply& reply) { writeLine(replyJson(id, reply)); }

  // Reading thread: a call starts; its answer is awaited before the run ends (answered()).
  void callStarted() {
    std::lock_guard lock(mu_);
    ++unanswered_;
  }
  void answered(std::int64_t id, const PageReply& reply) {
    answerCall(id, reply);
    std::lock_guard lock(mu_);
    --unanswered_;
    changed_.notify_all();
  }
  // Waits until every call taken has been answered, or `limit` has passed.
  void waitForAnswers(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return unanswered_ == 0; }) && logger_ != nullptr) {
      logger_->write(Level::Warning, format("%d calls left unanswered at the end", unanswered_));
    }
  }

  // Reading thread: the input has ended (or failed). Once the calls read before it have been
  // answered, closes as the window's close does.
  void inputEnded() {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return unanswered_ == 0 || closing_; });
      inputEnded_ = true;
      changed_.notify_all();
    }
    quit();
  }

  const StdioOptions& options() const { return options_; }

  // True once a close was let through: no call is taken any more.
  bool closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }

  // Blocks until a close is let through. Once the input has ended, a close the hook refused is
  // asked again every closeRetry.
  void waitForClose() {
    std::unique_lock lock(mu_);
    bool told = false;
    while (!closing_) {
      if (!inputEnded_) {
        changed_.wait(lock, [&] { return closing_ || inputEnded_; });
        continue;
      }
      if (changed_.wait_for(lock, options_.closeRetry, [&] { return closing_; })) break;
      if (asking_ > 0) continue;
      if (!told) {
        told = true;
        if (logger_ != nullptr) {
          logger_->write(Level::Info,
                         format("the input has ended and the before-close hook keeps the launcher "
                                "open: asking again every %s",
                                formatDuration(options_.closeRetry)));
        }
      }
      lock.unlock();
      quit();
      lock.lock();
    }
  }

  // The run is over: nothing more is written, dialogs fail and quit does nothing; log lines
  // are dropped once the logger may go.
  void retire() {
    {
      std::lock_guard lock(writeMu_);
      port_.reset();
    }
    std::lock_guard lock(mu_);
    live_ = false;
    logger_ = nullptr;
  }

 private:
  bool live() const {
    std::lock_guard lock(mu_);
    return live_;
  }

  // One message, whole, on a line of its own. Once the output has failed (its reader gone or
  // stalled), nothing more is written to it.
  void writeLine(std::string message) {
    message += '\n';
    std::lock_guard lock(writeMu_);
    if (port_ == nullptr || outputGone_) return;
    if (auto written = port_->write(message); !written) {
      outputGone_ = true;
      log(Level::Warning,
          format("standard output: %v; nothing more is written to it", written.error()));
    }
  }

  Application& app_;
  StdioOptions options_;

  mutable std::mutex mu_;  // guards what follows, up to writeMu_
  std::condition_variable changed_;
  FileLogger* logger_;
  bool live_ = true;
  bool closing_ = false;     // a close was let through
  bool inputEnded_ = false;  // the end of input was read
  int asking_ = 0;           // before-close hooks under way
  int unanswered_ = 0;       // calls taken and not answered yet

  std::mutex writeMu_;  // serialises the writes; guards port_ and outputGone_
  std::shared_ptr<StdioPort> port_;
  bool outputGone_ = false;
};

// One line of input: a call starts, anything else is answered or reported.
void takeLine(Application& app, const std::shared_ptr<StdioShell>& shell, std::uint64_t number,
              const InputLine& line) {
  auto skipped = [&](const std::string& why) {
    const std::string text = format("input line %d skipped: %s", number, why);
    shell->log(Level::Warning, text);
    shell->options().complain(text);
  };
  if (line.tooLong) {
    skipped(format("longer than %d bytes", kMaxBridgeMessage));
    return;
  }
  if (line.text.find_first_not_of(" \t") == std::string::npos) return;
  auto call = parseBridgeMessage(line.text);
  if (!call) {
    skipped(call.error().message());
    if (const auto id = bridgeMessageId(line.text)) {
      shell->answerCall(*id, {false, call.error().message()});
    }
    return;
  }
  shell->callStarted();
  startBridgeCall(app, *shell, std::move(*call),
                  [shell](std::int64_t id, const PageReply& reply) { shell->answered(id, reply); });
}

// The reading thread: every line in order until the end of input or a cancelled read.
void readCalls(Application& app, const std::shared_ptr<StdioShell>& shell, StdioPort& port) {
  LineReader lines(port, kMaxBridgeMessage);
  std::uint64_t number = 0;
  while (true) {
    auto line = lines.next();
    if (!line) {
      shell->log(Level::Error, format("standard input: %v", line.error()));
      break;
    }
    if (!*line) break;
    if (shell->closing()) {
      shell->log(Level::Warning,
                 format("input line %d dropped: the launcher is closing", ++number));
      break;
    }
    try {
      takeLine(app, shell, ++number, **line);
    } catch (const std::exception& e) {
      shell->log(Level::Error, format("input line %d dropped: %s", number, e.what()));
    }
  }
  shell->inputEnded();
}

}  // namespace

Status runStdio(Application& app, std::shared_ptr<StdioPort> port, const StdioOptions& options,
                FileLogger* logger) {
  auto shell = std::make_shared<StdioShell>(app, port, logger, options);
  keepForever(shell);

  std::promise<void> readerDone;
  std::future<void> readerEnded = readerDone.get_future();
  std::thread reader;
  try {
    reader = std::thread([&app, shell, port, done = std::move(readerDone)]() mutable {
      readCalls(app, shell, *port);
      done.set_value();
    });
  } catch (const std::system_error& e) {
    shell->retire();
    return fail(format("cannot read standard input: %s", e.what()));
  }
  shell->log(Level::Info, "bridge on standard input and output");
  runStartupHook(app, shell);

  shell->waitForClose();

  // Calls that came after the close are not read; the reader ends with its read.
  port->cancelRead();
  if (readerEnded.wait_for(kReaderLimit) == std::future_status::ready) {
    reader.join();
  } else {
    shell->log(Level::Error, "standard input: the reading thread did not end; left behind");
    reader.detach();
  }
  runShutdownHook(app, *shell);
  // Every call read gets its answer, a refusal at least, before the output closes.
  shell->waitForAnswers(kAnswersLimit);
  shell->retire();
  return {};
}

Status runStdio(Application& app, const WindowOptions& /*window*/, const StdioOptions& options,
                FileLogger* logger) {
  auto port = openStandardPort();
  if (!port) return fail(port.error());
  return runStdio(app, std::move(*port), options, logger);
}

}  // namespace qor::shell
