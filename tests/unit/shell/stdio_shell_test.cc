#include "shell/stdio/stdio_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/bridge_message.h"
#include "shell/stdio/line_reader.h"

namespace qor::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Bounds every wait, so that a broken shell fails a test instead of hanging it.
constexpr auto kHangGuard = 30s;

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
  std::mutex& mutex() { return mu_; }
  // For a change made while holding mutex().
  void notify() { changed_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// Standard input and output in memory: the test writes the input in chunks of its choosing and
// reads back the output's lines.
class FakePort final : public StdioPort {
 public:
  void send(std::string bytes) {
    signal_.update([&] { input_.push_back(std::move(bytes)); });
  }
  void endInput() {
    signal_.update([&] { ended_ = true; });
  }

  Result<std::size_t> read(std::span<char> buffer) override {
    // No end of its own: the shell's cancel or the test's end of input ends this wait.
    while (!signal_.waitFor([&] { return !input_.empty() || ended_ || cancelled_; })) {
    }
    std::lock_guard lock(signal_.mutex());
    largestRead_ = std::max(largestRead_, buffer.size());
    if (cancelled_ || input_.empty()) {
      endRead_ = true;
      signal_.notify();
      return 0;
    }
    std::string& front = input_.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) input_.pop_front();
    return n;
  }
  void cancelRead() override {
    signal_.update([&] { cancelled_ = true; });
  }
  Status write(std::string_view bytes) override {
    signal_.update([&] { output_.append(bytes); });
    return {};
  }

  // Every whole line written so far, parsed; a line that is not JSON fails the test.
  std::vector<json> lines() {
    std::lock_guard lock(signal_.mutex());
    return parse(output_);
  }
  // Waits until the lines written satisfy `ready`.
  bool waitForLines(const std::function<bool(const std::vector<json>&)>& ready) {
    return signal_.waitFor([&] { return ready(parse(output_)); });
  }
  // The answer to call `id`, once it has come.
  std::optional<json> answer(std::int64_t id) {
    std::optional<json> found;
    waitForLines([&](const std::vector<json>& lines) {
      for (const json& line : lines) {
        if (line.contains("id") && line["id"] == id) found = line;
      }
      return found.has_value();
    });
    return found;
  }
  bool cancelled() {
    std::lock_guard lock(signal_.mutex());
    return cancelled_;
  }
  // Waits until the shell has read the end of input.
  bool waitForEnd() {
    return signal_.waitFor([&] { return endRead_; });
  }
  std::size_t largestRead() {
    std::lock_guard lock(signal_.mutex());
    return largestRead_;
  }

 private:
  static std::vector<json> parse(const std::string& output) {
    std::vector<json> lines;
    std::size_t at = 0;
    for (auto end = output.find('\n'); end != std::string::npos; end = output.find('\n', at)) {
      lines.push_back(json::parse(output.substr(at, end - at), nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << output.substr(at, end - at);
      at = end + 1;
    }
    return lines;
  }

  Signal signal_;
  std::deque<std::string> input_;
  bool ended_ = false;
  bool cancelled_ = false;
  bool endRead_ = false;
  std::string output_;
  std::size_t largestRead_ = 0;
};

// An application with a few operations that exercise the shell; it records its hooks in order.
class FakeApp : public Application {
 public:
  // The shell's threads may still be on their way out of a hook or a call when a test ends:
  // the application waits for them, as the real one, which lives as long as the process, needs
  // not.
  ~FakeApp() override {
    signal.waitFor([&] { return shell_ != nullptr && busy_ == 0; });
  }

  void startup(Shell& shell) override {
    signal.update([&] { shell_ = &shell; });
  }
  bool beforeClose() override {
    const Busy busy(*this);
    bool keep = false;
    signal.update([&] {
      hooks.push_back("beforeClose");
      keep = keepOpen;
    });
    return keep;
  }
  void shutdown() override {
    signal.update([&] { hooks.push_back("shutdown"); });
  }
  void onSecondInstance(const std::vector<std::string>&, const std::string&) override {}

  std::uint64_t arrive() override {
    std::uint64_t number = 0;
    signal.update([&] { number = ++arrived_; });
    return number;
  }

  CallResult call(std::string_view operation, std::string_view argument,
                  std::uint64_t arrival) override {
    const Busy busy(*this);
    // Starts only once a call that arrived after it has run; stopped by a "Pause" that arrived
    // after it. Calls run side by side, so only their numbers can tell the order.
    if (operation == "Start") {
      const bool overtaken = signal.waitFor([&] { return lastRun_ > arrival; });
      std::lock_guard lock(signal.mutex());
      if (!overtaken) return CallResult::ok(R"("never overtaken")");
      return CallResult::ok(pausedBefore_ > arrival ? R"("paused")" : R"("ran")");
    }
    signal.update([&] {
      lastRun_ = std::max(lastRun_, arrival);
      if (operation == "Pause") pausedBefore_ = std::max(pausedBefore_, arrival);
    });
    if (operation == "Pause") return CallResult::ok("null");
    return call(operation, argument);
  }

  CallResult call(std::string_view operation, std::string_view argument) override {
    const std::string arg(argument);
    if (operation == "Echo") return CallResult::ok(arg.empty() ? "null" : arg);
    if (operation == "Nothing") return CallResult::ok("");
    if (operation == "NotJson") return CallResult::ok("{not json");
    if (operation == "Reject") return CallResult::rejected("error parsing arguments: não");
    if (operation == "Throw") throw std::runtime_error("boom");
    if (operation == "Ask") {
      return text(shell().question({"Veyl Online", "Fechar?", {"Sim", "Não"}, "No", "No"}));
    }
    if (operation == "Choose") return text(shell().chooseFolder({"Pasta"}));
    if (operation == "Hold") {  // ends once the test lets it
      signal.waitFor([&] { return !holding; });
      return CallResult::ok(R"("held")");
    }
    if (operation == "Late") {  // ends once the shutdown has begun
      signal.waitFor([&] { return std::count(hooks.begin(), hooks.end(), "shutdown") > 0; });
      return CallResult::ok(R"("late")");
    }
    if (operation == "Emit") {  // `arg` events of 1 KiB, numbered
      for (int i = 0; i < std::stoi(arg); ++i) {
        shell().emit("patch:progress",
                     json{{"filesDone", i}, {"pad", std::string(1024, 'x')}}.dump());
      }
      return CallResult::ok("null");
    }
    if (operation == "Minimize") {
      shell().minimise();
    } else if (operation == "Restore") {
      shell().unminimise();
    } else if (operation == "Show") {
      shell().show();
    } else if (operation == "Close") {
      shell().quit();
    } else {
      return CallResult::unknown();
    }
    return CallResult::ok("null");
  }

  Shell& shell() {
    signal.waitFor([&] { return shell_ != nullptr; });
    std::lock_guard lock(signal.mutex());
    return *shell_;
  }
  std::vector<std::string> hooksSoFar() {
    std::lock_guard lock(signal.mutex());
    return hooks;
  }

  Signal signal;
  // Guarded by signal.mutex().
  bool keepOpen = false;
  bool holding = true;
  std::vector<std::string> hooks;

 private:
  static CallResult text(const Result<std::string>& answer) {
    if (!answer) return CallResult::rejected(answer.error().message());
    return CallResult::ok(json(*answer).dump());
  }

  // Counts a hook or a call under way for its scope.
  class Busy {
   public:
    explicit Busy(FakeApp& app) : app_(app) {
      app_.signal.update([&] { ++app_.busy_; });
    }
    ~Busy() {
      app_.signal.update([&] { --app_.busy_; });
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    FakeApp& app_;
  };

  Shell* shell_ = nullptr;
  int busy_ = 0;
  std::uint64_t arrived_ = 0;
  std::uint64_t lastRun_ = 0;
  std::uint64_t pausedBefore_ = 0;
};

// One runStdio on a thread of its own, on a FakePort, with its complaints captured.
class StdioRun {
 public:
  explicit StdioRun(FakeApp& app, StdioOptions options = {}) : app_(app) {
    options.complain = [this](std::string_view text) {
      complaints_.update([&] { complained_.emplace_back(text); });
    };
    thread_ = std::jthread(
        [this, &app, options] { result_.set_value(runStdio(app, port, options, nullptr)); });
  }
  ~StdioRun() {
    if (!finished()) {
      app_.signal.update([&] { app_.keepOpen = false; });
      port->endInput();
    }
  }

  // One call line.
  void call(std::int64_t id, const std::string& op, const json& arg = nullptr) {
    port->send(json{{"id", id}, {"op", op}, {"arg", arg}}.dump() + "\n");
  }
  std::vector<std::string> complaints(std::size_t atLeast) {
    complaints_.waitFor([&] { return complained_.size() >= atLeast; });
    std::lock_guard lock(complaints_.mutex());
    return complained_;
  }
  // Waits for runStdio to return.
  std::optional<Status> result() {
    if (done_.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }
  bool finished() const { return done_.wait_for(0s) == std::future_status::ready; }

  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();

 private:
  FakeApp& app_;
  Signal complaints_;
  std::vector<std::string> complained_;
  std::promise<Status> result_;
  std::shared_future<Status> done_ = result_.get_future().share();
  std::jthread thread_;
};

json reply(std::int64_t id, bool ok, const std::string& text) {
  return json{{"id", id}, {"ok", ok}, {"text", text}};
}

TEST(StdioShell, CallsAreAnsweredUnderTheirIds) {
  struct Case {
    std::string op;
    json arg;
    json expected;
  };
  const Case cases[] = {
      {"Echo", json{{"width", 1280}, {"nome", "Não"}},
       reply(1, true, R"({"nome":"Não","width":1280})")},
      {"Echo", nullptr, reply(2, true, "null")},
      {"Nothing", nullptr, reply(3, true, "null")},
      {"NotJson", nullptr, reply(4, false, "the result of NotJson is not JSON")},
      {"Reject", nullptr, reply(5, false, "error parsing arguments: não")},
      {"Throw", nullptr, reply(6, false, "the operation failed: boom")},
      {"Nope", nullptr, reply(7, false, "unknown operation Nope")},
      {"Ask", nullptr, reply(8, true, R"("Não")")},
      {"Choose", nullptr, reply(9, true, R"("")")},
  };
  FakeApp app;
  StdioRun run(app);
  std::int64_t id = 0;
  for (const Case& c : cases) run.call(++id, c.op, c.arg);
  id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(run.port->answer(++id), c.expected) << c.op;
  }
}

TEST(StdioShell, DialogsTakeTheAnswersGiven) {
  FakeApp app;
  StdioRun run(app, StdioOptions{.answer = "Sim", .chooseFolder = "C:/Jogos/Veyl Ção"});
  run.call(1, "Ask");
  run.call(2, "Choose");
  EXPECT_EQ(run.port->answer(1), reply(1, true, R"("Sim")"));
  EXPECT_EQ(run.port->answer(2), reply(2, true, R"("C:/Jogos/Veyl Ção")"));
}

TEST(StdioShell, LinesThatAreNotCallsAreSkippedAndAnsweredWhenTheyHaveAnId) {
  struct Case {
    std::string line;
    std::string complaint;  // empty: none
    std::optional<json> answer;
  };
  const std::string tooLong =
      R"({"id":70,"op":"Echo","arg":")" + std::string(kMaxBridgeMessage, 'x') + R"("})";
  const Case cases[] = {
      {"not json", "message is not JSON", std::nullopt},
      {"[1,2]", "message is not an object", std::nullopt},
      {R"({"op":"Echo"})", "no call id", std::nullopt},
      {R"({"id":"7","op":"Echo"})", "the call id is not a number", std::nullopt},
      {R"({"id":1.5,"op":"Echo"})", "the call id is not an integer", std::nullopt},
      {R"({"id":9007199254740993,"op":"Echo"})", "the call id is out of range", std::nullopt},
      {R"({"id":40})", "call 40 has no operation name",
       reply(40, false, "call 40 has no operation name")},
      {R"({"id":41,"op":""})", "call 41 has no operation name",
       reply(41, false, "call 41 has no operation name")},
      {R"({"id":42,"op":7})", "call 42 has no operation name",
       reply(42, false, "call 42 has no operation name")},
      {tooLong, "longer than 1048576 bytes", std::nullopt},
      {"", "", std::nullopt},
      {"  \t", "", std::nullopt},
      // A script on Windows ends its lines with "\r\n": the call is taken as it is.
      {"{\"id\":43,\"op\":\"Echo\",\"arg\":[1]}\r", "", reply(43, true, "[1]")},
  };
  FakeApp app;
  StdioRun run(app);
  std::vector<std::string> expected;
  int number = 0;
  for (const Case& c : cases) {
    ++number;
    // The long line crosses in pieces, as a pipe hands it over.
    for (std::size_t at = 0; at < c.line.size(); at += 100'000) {
      run.port->send(c.line.substr(at, 100'000));
    }
    run.port->send("\n");
    if (!c.complaint.empty()) {
      expected.push_back("input line " + std::to_string(number) + " skipped: " + c.complaint);
    }
  }
  // What follows them is read as before.
  run.call(99, "Echo", "still reading");
  EXPECT_EQ(run.port->answer(99), reply(99, true, R"("still reading")"));
  EXPECT_EQ(run.complaints(expected.size()), expected);
  for (const Case& c : cases) {
    if (c.answer) {
      EXPECT_EQ(run.port->answer((*c.answer)["id"].get<std::int64_t>()), *c.answer) << c.line;
    }
  }
  std::vector<json> answered;
  for (const json& line : run.port->lines()) {
    if (line.contains("id")) answered.push_back(line["id"]);
  }
  EXPECT_EQ(answered.size(), 5u) << "only calls with a usable id are answered";
  EXPECT_LE(run.port->largestRead(), 1u << 17) << "input is read in bounded pieces";
}

TEST(StdioShell, CallsAreNumberedInTheOrderTheyArrive) {
  FakeApp app;
  StdioRun run(app);
  // Both in one piece: the pause, numbered after the start, stops it although the start's own
  // thread waits until the pause has run.
  run.port->send(R"({"id":1,"op":"Start"})"
                 "\n"
                 R"({"id":2,"op":"Pause"})"
                 "\n");
  EXPECT_EQ(run.port->answer(1), reply(1, true, R"("paused")"));
  EXPECT_EQ(run.port->answer(2), reply(2, true, "null"));
}

TEST(StdioShell, EventsAndRepliesAreWholeLinesOfTheirOwn) {
  constexpr int kCalls = 6;
  constexpr int kEvents = 100;
  FakeApp app;
  StdioRun run(app);
  for (int id = 1; id <= kCalls; ++id) run.call(id, "Emit", kEvents);
  for (int id = 1; id <= kCalls; ++id) {
    EXPECT_EQ(run.port->answer(id), reply(id, true, "null"));
  }
  // Each event whole: its payload parses and carries its number.
  std::vector<int> seen(kEvents, 0);
  for (const json& line : run.port->lines()) {
    if (!line.contains("event")) continue;
    ASSERT_EQ(line["event"], "patch:progress");
    const json payload = json::parse(line["text"].get<std::string>());
    ++seen.at(payload["filesDone"].get<int>());
  }
  EXPECT_EQ(seen, std::vector<int>(kEvents, kCalls));
}

TEST(StdioShell, WindowOperationsBecomeEvents) {
  FakeApp app;
  StdioRun run(app);
  run.call(1, "Minimize");
  ASSERT_TRUE(run.port->answer(1));
  run.call(2, "Restore");
  ASSERT_TRUE(run.port->answer(2));
  run.call(3, "Show");
  ASSERT_TRUE(run.port->answer(3));
  std::vector<json> events;
  for (const json& line : run.port->lines()) {
    if (line.contains("event")) events.push_back(line);
  }
  const json minimized = {{"event", "shell:window"}, {"text", R"({"state":"minimized"})"}};
  const json normal = {{"event", "shell:window"}, {"text", R"({"state":"normal"})"}};
  EXPECT_EQ(events, (std::vector<json>{minimized, normal, normal}));
}

TEST(StdioShell, TheEndOfInputClosesThroughTheHookThenShutsDown) {
  FakeApp app;
  StdioRun run(app);
  run.call(1, "Echo", 1);
  ASSERT_TRUE(run.port->answer(1));
  run.port->endInput();
  const auto result = run.result();
  ASSERT_TRUE(result) << "the run ends";
  EXPECT_TRUE(*result);
  EXPECT_EQ(app.hooksSoFar(), (std::vector<std::string>{"beforeClose", "shutdown"}));
}

// A script may pipe its calls in and end its input at once: the calls are answered first.
TEST(StdioShell, TheEndOfInputWaitsForTheCallsReadBeforeIt) {
  FakeApp app;
  StdioRun run(app);
  run.call(1, "Hold");
  run.port->endInput();
  ASSERT_TRUE(run.port->waitForEnd());
  EXPECT_TRUE(app.hooksSoFar().empty()) << "no close while a call read before the end runs";
  app.signal.update([&] { app.holding = false; });
  const auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.port->lines(), (std::vector<json>{reply(1, true, R"("held")")}));
  EXPECT_EQ(app.hooksSoFar(), (std::vector<std::string>{"beforeClose", "shutdown"}));
}

// After a quit, calls still under way are answered, a refusal at least, before the output is
// left.
TEST(StdioShell, CallsUnderWayAtAQuitAreAnsweredBeforeTheOutputCloses) {
  FakeApp app;
  StdioRun run(app);
  run.call(1, "Late");  // ends once the shutdown has begun
  run.call(2, "Close");
  const auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  const auto lines = run.port->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), reply(1, true, R"("late")")), lines.end())
      << json(lines).dump();
}

TEST(StdioShell, AHookThatKeepsTheLauncherAfterTheEndOfInputIsAskedAgainUntilItLetsGo) {
  FakeApp app;
  app.keepOpen = true;
  StdioRun run(app, StdioOptions{.closeRetry = 5ms});
  run.port->endInput();
  // Asked again and again while it refuses; nothing shuts down meanwhile.
  ASSERT_TRUE(app.signal.waitFor([&] { return app.hooks.size() >= 3; }));
  EXPECT_FALSE(run.finished());
  {
    std::lock_guard lock(app.signal.mutex());
    EXPECT_EQ(std::count(app.hooks.begin(), app.hooks.end(), "shutdown"), 0);
  }
  app.signal.update([&] { app.keepOpen = false; });
  const auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  const auto hooks = app.hooksSoFar();
  ASSERT_GE(hooks.size(), 4u);
  EXPECT_EQ(hooks.back(), "shutdown");
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "shutdown"), 1);
}

TEST(StdioShell, AQuitTheHookAllowsEndsTheRunWhileTheInputIsStillOpen) {
  FakeApp app;
  app.keepOpen = true;
  StdioRun run(app);
  run.call(1, "Close");
  EXPECT_EQ(run.port->answer(1), reply(1, true, "null"));
  // Refused: the launcher goes on answering.
  ASSERT_TRUE(app.signal.waitFor([&] { return app.hooks.size() == 1; }));
  run.call(2, "Echo", 2);
  EXPECT_EQ(run.port->answer(2), reply(2, true, "2"));
  app.signal.update([&] { app.keepOpen = false; });
  run.call(3, "Close");
  const auto result = run.result();
  ASSERT_TRUE(result) << "the run ends without the end of input";
  EXPECT_TRUE(*result);
  EXPECT_TRUE(run.port->cancelled()) << "reading stopped";
  EXPECT_EQ(app.hooksSoFar(), (std::vector<std::string>{"beforeClose", "beforeClose", "shutdown"}));
}

TEST(StdioShell, NothingIsWrittenOnceTheRunIsOver) {
  FakeApp app;
  StdioRun run(app);
  run.call(1, "Echo", 1);
  ASSERT_TRUE(run.port->answer(1));
  run.port->endInput();
  ASSERT_TRUE(run.result());
  const std::size_t before = run.port->lines().size();
  app.shell().emit("patch:progress", "{}");
  app.shell().minimise();
  EXPECT_EQ(run.port->lines().size(), before);
  EXPECT_FALSE(app.shell().question({"Veyl Online", "Fechar?", {"Sim", "Não"}, "No", "No"}));
  EXPECT_FALSE(app.shell().chooseFolder({"Pasta"}));
}

// A port that hands over fixed pieces, then the end of input.
class PiecesPort final : public StdioPort {
 public:
  explicit PiecesPort(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    if (next_ == pieces_.size()) return 0;
    std::string& piece = pieces_[next_];
    const std::size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.begin(), n, buffer.begin());
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    return n;
  }
  void cancelRead() override {}
  Status write(std::string_view) override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

TEST(LineReader, SplitsPiecesIntoBoundedLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // "<too long>" for a line over the limit
  };
  const Case cases[] = {
      {{}, {}},
      {{"abc"}, {"abc"}},
      {{"abc\n"}, {"abc"}},
      {{"a", "b", "c\nd", "e\n\nf"}, {"abc", "de", "", "f"}},
      {{"ab\r\n", "cd\r", "\n"}, {"ab", "cd"}},
      {{"12345678\n"}, {"12345678"}},
      {{"12345678\r\n"}, {"12345678"}},
      {{"123456789\n", "ok\n"}, {"<too long>", "ok"}},
      {{"1234", "5678", "9", "0\n", "ok"}, {"<too long>", "ok"}},
      {{"123456789"}, {"<too long>"}},
      {{"\r\n"}, {""}},
  };
  for (const Case& c : cases) {
    PiecesPort port(c.pieces);
    LineReader reader(port, 8);
    std::vector<std::string> lines;
    while (true) {
      auto line = reader.next();
      ASSERT_TRUE(line);
      if (!*line) break;
      lines.push_back((*line)->tooLong ? "<too long>" : (*line)->text);
      if ((*line)->tooLong) {
        EXPECT_TRUE((*line)->text.empty());
      }
    }
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
}  // namespace qor::shell
