#include "shell/web/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/unique_fd.h"
#include "shell/file_logger.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace qor::shell {
namespace {

using namespace std::chrono_literals;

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

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// An application with a few operations that exercise the shell.
class FakeApp : public Application {
 public:
  void startup(Shell& shell) override {
    signal.update([&] { shell_ = &shell; });
  }
  bool beforeClose() override {
    bool keep = false;
    signal.update([&] {
      ++closeRequests;
      keep = keepOpen;
    });
    return keep;
  }
  void shutdown() override {
    signal.update([&] { shutDown = true; });
  }
  void onSecondInstance(const std::vector<std::string>&, const std::string&) override {}

  // Numbers calls as the application does, so that "Start" and "Pause" can tell their order.
  std::uint64_t arrive() override {
    std::uint64_t number = 0;
    signal.update([&] { number = ++arrived_; });
    return number;
  }

  CallResult call(std::string_view operation, std::string_view argument,
                  std::uint64_t arrival) override {
    // Starts only once a call that arrived after it has run (as a run that is slow to start
    // lets the page's next call overtake it); stopped by a "Pause" that arrived after it.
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
    if (operation == "Reject") {
      return CallResult::rejected("error parsing arguments: \"width\" não é número");
    }
    if (operation == "Ask") {
      return text(shell().question({"Veyl Online", "Fechar?", {"Sim", "Não"}, "No", "No"}));
    }
    if (operation == "Choose") return text(shell().chooseFolder({"Pasta"}));
    if (operation == "Emit") {
      for (int i = 0; i < std::stoi(arg); ++i) {
        shell().emit("patch:progress", nlohmann::json{{"filesDone", i}}.dump());
      }
      return CallResult::ok("null");
    }
    if (operation == "EmitLarge") {  // 40 events of 64 KiB, then {"batch":<argument>}
      const std::string payload = nlohmann::json(std::string(64 * 1024, 'x')).dump();
      for (int i = 0; i < 40; ++i) shell().emit("patch:progress", payload);
      shell().emit("game:state", R"({"batch":)" + arg + "}");
      return CallResult::ok("null");
    }
    if (operation == "Slow") return meetAnotherCall();
    return window(operation) ? CallResult::ok("null") : CallResult::unknown();
  }

  // The window operations; false for any other name.
  bool window(std::string_view operation) {
    if (operation == "Minimize") {
      shell().minimise();
    } else if (operation == "Restore") {
      shell().unminimise();
    } else if (operation == "Show") {
      shell().show();
    } else if (operation == "Close") {
      shell().quit();
    } else {
      return false;
    }
    return true;
  }

  // Guarded by signal.mutex().
  std::uint64_t arrivedSoFar() const { return arrived_; }

  Shell& shell() {
    signal.waitFor([&] { return shell_ != nullptr; });
    std::lock_guard lock(signal.mutex());
    return *shell_;
  }

  Signal signal;
  // Guarded by signal.mutex().
  bool keepOpen = false;
  int closeRequests = 0;
  bool shutDown = false;

 private:
  static CallResult text(const Result<std::string>& answer) {
    if (!answer) return CallResult::rejected(answer.error().message());
    return CallResult::ok(nlohmann::json(*answer).dump());
  }

  // Answers true only when another Slow call is running at the same time.
  CallResult meetAnotherCall() {
    signal.update([&] { ++slowArrived_; });
    const bool met = signal.waitFor([&] { return slowArrived_ >= 2; });
    return CallResult::ok(met ? "true" : "false");
  }

  Shell* shell_ = nullptr;
  int slowArrived_ = 0;
  std::uint64_t arrived_ = 0;       // the number of the last call to arrive
  std::uint64_t lastRun_ = 0;       // the highest number of a call that ran
  std::uint64_t pausedBefore_ = 0;  // calls numbered below this are paused
};

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One runHeadless on a thread of its own, with its announcement captured.
class Headless {
 public:
  explicit Headless(FakeApp& app, HeadlessOptions options = {}, WindowOptions window = {},
                    FileLogger* logger = nullptr)
      : app_(app) {
    options.announce = [this](const std::string& line) { announced_.set_value(line); };
    thread_ = std::jthread(
        [=, this, &app] { result_.set_value(runHeadless(app, window, options, logger)); });
    auto line = announced_.get_future();
    if (line.wait_for(kHangGuard) == std::future_status::ready) line_ = line.get();
    const auto parsed = nlohmann::json::parse(line_, nullptr, false);
    if (parsed.is_object()) {
      url_ = parsed.value("url", "");
      token_ = parsed.value("token", "");
    }
  }
  ~Headless() {
    if (!finished()) {
      {
        std::lock_guard lock(app_.signal.mutex());
        app_.keepOpen = false;
      }
      call("Close");
    }
  }

  const std::string& line() const { return line_; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  int port() const {
    const auto colon = url_.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
  }

  Answer call(const std::string& operation, const std::string& argument = "") {
    return post("bridge/call/" + operation, argument, {{"X-Qor-Token", token_}});
  }

  Answer post(const std::string& path, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers) {
    std::string collected;
    const HttpHandler collect{.onBody = [&](std::string_view chunk) -> Status {
      collected.append(chunk);
      return {};
    }};
    auto answer = http_.post({url_ + path, std::move(headers)}, body, {}, collect);
    if (!answer) return Answer{0, "", answer.error().message()};
    return Answer{answer->status, answer->header("content-type"), collected};
  }

  Answer get(const std::string& path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto answer = http_.getBody({url_ + path, std::move(headers)}, {}, 1 << 20);
    return toAnswer(answer);
  }

  // Waits for runHeadless to return.
  std::optional<Status> result() {
    if (done_.wait_for(kHangGuard) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  bool finished() const { return done_.wait_for(0s) == std::future_status::ready; }

  static Answer toAnswer(const Result<std::pair<HttpResponse, std::string>>& answer) {
    if (!answer) return Answer{0, "", answer.error().message()};
    return Answer{answer->first.status, answer->first.header("content-type"), answer->second};
  }

  FakeApp& app_;
  HttpClient http_;
  std::promise<std::string> announced_;
  std::promise<Status> result_;
  std::shared_future<Status> done_ = result_.get_future().share();
  std::string line_, url_, token_;
  std::jthread thread_;
};

// Reads an event stream on a thread of its own.
class EventReader {
 public:
  EventReader(const std::string& url) {
    thread_ = std::jthread([this, url](std::stop_token stop) {
      HttpHandler handler{.onResponse = [this](const HttpResponse& response) -> Status {
                            signal_.update([&] {
                              status_ = response.status;
                              contentType_ = response.header("content-type");
                            });
                            return {};
                          },
                          .onBody = [this](std::string_view chunk) -> Status {
                            signal_.update([&] { text_.append(chunk); });
                            return {};
                          }};
      (void)http_.get({url, {}}, stop, handler);
      signal_.update([&] { ended_ = true; });
    });
  }

  // Waits until the stream holds `wanted` (keep-alive comments left out).
  std::string waitFor(const std::string& wanted) {
    std::string seen;
    signal_.waitFor([&] {
      seen = withoutKeepAlive(text_);
      return seen.find(wanted) != std::string::npos || ended_;
    });
    return seen;
  }

  // Waits until `wanted` arrives after everything an earlier call saw: for long streams, where
  // copying and searching the whole text at every chunk would take minutes under a sanitizer.
  bool waitForNext(const std::string& wanted) {
    bool found = false;
    signal_.waitFor([&] {
      const std::size_t from = searched_ > wanted.size() ? searched_ - wanted.size() : 0;
      const std::size_t at = text_.find(wanted, from);
      found = at != std::string::npos;
      searched_ = found ? at + wanted.size() : text_.size();
      return found || ended_;
    });
    return found;
  }

  int status() {
    signal_.waitFor([&] { return status_ != 0 || ended_; });
    std::lock_guard lock(signal_.mutex());
    return status_;
  }
  std::string contentType() {
    std::lock_guard lock(signal_.mutex());
    return contentType_;
  }

 private:
  static std::string withoutKeepAlive(std::string text) {
    const std::string keepAlive = ": keep-alive\n\n";
    for (auto at = text.find(keepAlive); at != std::string::npos; at = text.find(keepAlive)) {
      text.erase(at, keepAlive.size());
    }
    return text;
  }

  HttpClient http_;
  Signal signal_;
  int status_ = 0;
  std::string contentType_;
  std::string text_;
  std::size_t searched_ = 0;  // how far waitForNext has looked
  bool ended_ = false;
  std::jthread thread_;
};

std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// {"url":"http://127.0.0.1:PORT/","token":"<32 hexadecimal digits>"}, exactly.
bool isAnnouncement(std::string_view line) {
  const auto take = [&](std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    return true;
  };
  const auto takeDigits = [&](std::string_view digits, std::size_t min, std::size_t max) {
    const std::size_t n = std::min(line.find_first_not_of(digits), line.size());
    line.remove_prefix(n);
    return n >= min && n <= max;
  };
  return take(R"({"url":"http://127.0.0.1:)") && takeDigits("0123456789", 1, 5) &&
         take(R"(/","token":")") && takeDigits("0123456789abcdef", 32, 32) && take(R"("})") &&
         line.empty();
}

TEST(HeadlessTest, AnnouncesTheUrlAndARandomToken) {
  FakeApp app;
  Headless first(app);
  EXPECT_TRUE(isAnnouncement(first.line())) << first.line();
  FakeApp other;
  Headless second(other);
  EXPECT_NE(first.token(), second.token());
  EXPECT_NE(first.url(), second.url());
}

TEST(HeadlessTest, BridgeCallsAnswerWithTheContractsEnvelopes) {
  FakeApp app;
  Headless headless(app);
  const std::string token = headless.token();
  const std::string wrong(32, token[0] == 'a' ? 'b' : 'a');
  const struct {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;  // empty: not checked
  } cases[] = {
      {"result spliced as given",
       "bridge/call/Echo",
       {{"X-Qor-Token", token}},
       R"({"b":[1,2.5],"a":"ç"})",
       200,
       R"({"ok":true,"result":{"b":[1,2.5],"a":"ç"}})"},
      {"no argument",
       "bridge/call/Echo",
       {{"X-Qor-Token", token}},
       "",
       200,
       R"({"ok":true,"result":null})"},
      {"no result",
       "bridge/call/Nothing",
       {{"X-Qor-Token", token}},
       "",
       200,
       R"({"ok":true,"result":null})"},
      {"rejected",
       "bridge/call/Reject",
       {{"X-Qor-Token", token}},
       "{}",
       200,
       R"({"ok":false,"error":"error parsing arguments: \"width\" não é número"})"},
      {"unknown operation", "bridge/call/Nope", {{"X-Qor-Token", token}}, "", 404, ""},
      {"no operation", "bridge/call/", {{"X-Qor-Token", token}}, "", 404, ""},
      {"nested operation", "bridge/call/Echo/x", {{"X-Qor-Token", token}}, "", 404, ""},
      {"a result that is not JSON", "bridge/call/NotJson", {{"X-Qor-Token", token}}, "", 500, ""},
      {"missing token", "bridge/call/Echo", {}, "1", 403, ""},
      {"wrong token", "bridge/call/Echo", {{"X-Qor-Token", wrong}}, "1", 403, ""},
      {"token prefix", "bridge/call/Echo", {{"X-Qor-Token", token.substr(0, 31)}}, "1", 403, ""},
      {"token checked before the operation", "bridge/call/Nope", {}, "", 403, ""},
      {"unknown bridge path", "bridge/other", {{"X-Qor-Token", token}}, "", 404, ""},
      {"argument too large",
       "bridge/call/Echo",
       {{"X-Qor-Token", token}},
       std::string((1 << 20) + 1, ' '),
       413,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = headless.post(c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
      EXPECT_EQ(answer.contentType, "application/json");
    }
  }
}

TEST(HeadlessTest, ServesThePageAndRefusesWrongMethodsAndPaths) {
  FakeApp app;
  Headless headless(app);
  const Answer page = headless.get("");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Veyl Online</title>"), std::string::npos);
  const Answer script = headless.get("app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");

  EXPECT_EQ(headless.get("missing.js").status, 404);
  EXPECT_EQ(headless.post("", "x", {}).status, 405);
  EXPECT_EQ(headless.post("missing.js", "x", {}).status, 404);
  EXPECT_EQ(headless.get("bridge/call/Echo", {{"X-Qor-Token", headless.token()}}).status, 405);
  EXPECT_EQ(headless.post("bridge/events?token=" + headless.token(), "", {}).status, 405);
}

TEST(HeadlessTest, RefusesRequestsForAnotherHost) {
  FakeApp app;
  Headless headless(app);
  const int bound = headless.port();
  const std::string port = std::to_string(bound);
  const std::string otherPort = std::to_string(bound == 65535 ? bound - 1 : bound + 1);
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},      {"evil.example:" + port, 403},
      {"evil.example", 403},           {"127.0.0.1", 403},
      {"127.0.0.1:" + otherPort, 403}, {"localhost.evil:" + port, 403},
      {"127.0.0.1.evil:" + port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(headless.get("", {{"Host", c.host}}).status, c.status);
    EXPECT_EQ(
        headless.post("bridge/call/Echo", "", {{"Host", c.host}, {"X-Qor-Token", headless.token()}})
            .status,
        c.status);
  }
}

TEST(HeadlessTest, CallsRunSideBySide) {
  FakeApp app;
  Headless headless(app);
  // Each Slow call returns true only once the other one has started too.
  auto first = std::async(std::launch::async, [&] { return headless.call("Slow").body; });
  auto second = std::async(std::launch::async, [&] { return headless.call("Slow").body; });
  EXPECT_EQ(first.get(), R"({"ok":true,"result":true})");
  EXPECT_EQ(second.get(), R"({"ok":true,"result":true})");
}

// Calls run side by side, so one the page made later may run first: the number each gets as it
// arrives keeps the page's order, and a pause sent right after a start stops that start even
// when the pause runs first. A start sent after the pause is not stopped by it.
TEST(HeadlessTest, CallsKeepTheOrderTheyArrivedIn) {
  FakeApp app;
  Headless headless(app);
  struct Case {
    const char* name;
    const char* next;  // the call sent once the start has arrived
    const char* start;
  };
  const Case cases[] = {
      {"paused right after", "Pause", R"({"ok":true,"result":"paused"})"},
      {"another call after", "Echo", R"({"ok":true,"result":"ran"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t before = 0;
    {
      std::lock_guard lock(app.signal.mutex());
      before = app.arrivedSoFar();
    }
    auto start = std::async(std::launch::async, [&] { return headless.call("Start").body; });
    ASSERT_TRUE(app.signal.waitFor([&] { return app.arrivedSoFar() > before; }));
    EXPECT_EQ(headless.call(c.next).body, R"({"ok":true,"result":null})");
    EXPECT_EQ(start.get(), c.start);
  }
}

TEST(HeadlessTest, EventsReachEveryClientInOrder) {
  FakeApp app;
  Headless headless(app);
  EXPECT_EQ(EventReader(headless.url() + "bridge/events?token=bad").status(), 403);

  EventReader first(headless.url() + "bridge/events?token=" + headless.token());
  EventReader second(headless.url() + "bridge/events?token=" + headless.token());
  for (EventReader* reader : {&first, &second}) {
    ASSERT_EQ(reader->waitFor(": subscribed\n\n"), ": subscribed\n\n");
    EXPECT_EQ(reader->status(), 200);
    EXPECT_EQ(reader->contentType(), "text/event-stream");
  }

  ASSERT_EQ(headless.call("Emit", "3").status, 200);
  ASSERT_EQ(headless.call("Minimize").status, 200);
  ASSERT_EQ(headless.call("Restore").status, 200);
  ASSERT_EQ(headless.call("Show").status, 200);
  const std::string expected = ": subscribed\n\n" + event("patch:progress", R"({"filesDone":0})") +
                               event("patch:progress", R"({"filesDone":1})") +
                               event("patch:progress", R"({"filesDone":2})") +
                               event("shell:window", R"({"state":"minimized"})") +
                               event("shell:window", R"({"state":"normal"})") +
                               event("shell:window", R"({"state":"normal"})");
  EXPECT_EQ(first.waitFor(expected), expected);
  EXPECT_EQ(second.waitFor(expected), expected);
}

// A raw events client that reads its subscription and then stops reading.
class StalledReader {
 public:
  StalledReader(int port, const std::string& token) {
    // A small receive window, so that the server's side fills up soon.
    const int window = 4096;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<std::uint16_t>(port)),
                        .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /bridge/events?token=" + token +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    EXPECT_EQ(::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string seen;
    while (seen.find(": subscribed") == std::string::npos && readSome(&seen) > 0) {
    }
  }

  // Reads to the end of the stream and returns the bytes read; nothing when more than `limit`
  // bytes came or the stream went quiet without ending.
  std::optional<std::size_t> drain(std::size_t limit) {
    std::size_t total = 0;
    std::string chunk;
    while (total <= limit) {
      chunk.clear();
      const ssize_t got = readSome(&chunk);
      if (got < 0) return std::nullopt;
      if (got == 0) return total;
      total += static_cast<std::size_t>(got);
    }
    return std::nullopt;
  }

 private:
  // Bytes read, 0 at the end of the stream (or a reset), -1 when nothing came in time.
  ssize_t readSome(std::string* into) {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 30'000) <= 0) return -1;
    char buffer[65536];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    into->append(buffer, static_cast<std::size_t>(got));
    return got;
  }

  UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

TEST(HeadlessTest, AClientThatStopsReadingIsCutOffAndTheOthersGoOn) {
  FakeApp app;
  Headless headless(app);
  StalledReader stalled(headless.port(), headless.token());
  EventReader reader(headless.url() + "bridge/events?token=" + headless.token());
  ASSERT_EQ(reader.waitFor(": subscribed\n\n"), ": subscribed\n\n");

  // Batches that a reading client takes as they come; together far more than the socket
  // buffers and the server's own limit hold for a client that does not read.
  constexpr int kBatches = 8;
  for (int batch = 0; batch < kBatches; ++batch) {
    ASSERT_EQ(headless.call("EmitLarge", std::to_string(batch)).status, 200);
    const std::string marker = event("game:state", R"({"batch":)" + std::to_string(batch) + "}");
    ASSERT_TRUE(reader.waitForNext(marker)) << "batch " << batch;
  }

  // It gets what the socket buffers held when it was cut off, and then the end of the stream.
  EXPECT_TRUE(stalled.drain(kBatches * 40u * 64u * 1024u)) << "the stalled client was not cut off";
}

TEST(HeadlessTest, DialogsAnswerWithTheGivenTexts) {
  const struct {
    const char* name;
    HeadlessOptions options;
    std::string question;
    std::string folder;
  } cases[] = {
      {"defaults", {}, R"("Não")", R"("")"},
      {"given",
       {.answer = "Sim", .chooseFolder = "/home/u/Jogos/Veyl"},
       R"("Sim")",
       R"("/home/u/Jogos/Veyl")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    Headless headless(app, c.options);
    EXPECT_EQ(headless.call("Ask").body, R"({"ok":true,"result":)" + c.question + "}");
    EXPECT_EQ(headless.call("Choose").body, R"({"ok":true,"result":)" + c.folder + "}");
  }
}

TEST(HeadlessTest, QuitRunsTheBeforeCloseHookWhichMayKeepItRunning) {
  testing::TempDir dir;
  FileLogger logger(dir.file("QorLauncher.log"), Level::Trace);
  FakeApp app;
  {
    std::lock_guard lock(app.signal.mutex());
    app.keepOpen = true;
  }
  Headless headless(app, {}, WindowOptions{}, &logger);
  Shell& shell = app.shell();

  const Answer vetoed = headless.call("Close");
  ASSERT_EQ(vetoed.status, 200) << vetoed.body;
  ASSERT_TRUE(app.signal.waitFor([&] { return app.closeRequests == 1; }));
  // Kept open: still serving, not shut down.
  EXPECT_EQ(headless.call("Echo", "7").body, R"({"ok":true,"result":7})");
  {
    std::lock_guard lock(app.signal.mutex());
    EXPECT_FALSE(app.shutDown);
    app.keepOpen = false;
  }

  ASSERT_EQ(headless.call("Close").status, 200);
  const auto result = headless.result();
  ASSERT_TRUE(result) << "runHeadless did not return";
  EXPECT_TRUE(*result) << result->error().message();
  {
    std::lock_guard lock(app.signal.mutex());
    EXPECT_EQ(app.closeRequests, 2);
    EXPECT_TRUE(app.shutDown);
  }

  // The application may keep its shell: it is inert now.
  const auto question = shell.question({"Veyl Online", "?", {"Sim", "Não"}, "No", "No"});
  ASSERT_FALSE(question);
  EXPECT_EQ(question.error().message(), "the window has closed");
  EXPECT_FALSE(shell.chooseFolder({"Pasta"}));
  shell.emit("game:state", "{}");
  shell.log(Level::Error, "after the end");
  shell.quit();
  const std::string log = testing::readBytes(dir.file("QorLauncher.log"));
  EXPECT_EQ(log.find("after the end"), std::string::npos);
  EXPECT_EQ(log.find(headless.token()), std::string::npos) << "the token reached the log";
}

// The descriptors this process holds.
std::size_t openDescriptors() {
  std::error_code ignored;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd", ignored), {}));
}

// Waits, within the hang guard, until `ready` holds; checks every 50 ms.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

sockaddr_in loopbackAddress(int port) {
  return sockaddr_in{.sin_family = AF_INET,
                     .sin_port = htons(static_cast<std::uint16_t>(port)),
                     .sin_addr = {htonl(INADDR_LOOPBACK)}};
}

// One connection spoken to byte by byte, every wait bounded by `waitMs`.
class RawClient {
 public:
  explicit RawClient(int port, int waitMs = 30'000) : waitMs_(waitMs) {
    // Bounds connect too, should the server stop taking connections.
    const timeval bound{.tv_sec = waitMs / 1000, .tv_usec = waitMs % 1000 * 1000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const sockaddr_in address = loopbackAddress(port);
    connected_ =
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next answer: its status (0 when none came in time) and its body, by Content-Length.
  Answer readAnswer() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (readSome() <= 0) return Answer{0, "", buffer_};
    }
    const std::size_t headersEnd = buffer_.find("\r\n\r\n") + 4;
    const std::string head = buffer_.substr(0, headersEnd);
    Answer answer{std::atoi(head.c_str() + head.find(' ') + 1), "", ""};
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
      }
    }
    while (buffer_.size() < headersEnd + length) {
      if (readSome() <= 0) return Answer{0, "", buffer_};
    }
    answer.body = buffer_.substr(headersEnd, length);
    buffer_.erase(0, headersEnd + length);
    return answer;
  }

  // True when the server ends the connection (end of stream or reset) in time.
  bool endedByServer() {
    for (;;) {
      const ssize_t got = readSome();
      if (got == 0) return true;
      if (got < 0) return false;
    }
  }

 private:
  // Bytes read; 0 at the end of the stream or on a reset; -1 when nothing came in time.
  ssize_t readSome() {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, waitMs_) <= 0) return -1;
    char chunk[65536];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return got;
  }

  int waitMs_;
  UniqueFd fd_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool connected_ = false;
  std::string buffer_;
};

std::string pageRequest(int port, const std::string& path = "/", const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

// A child process that holds `count` connections to `port` open, each with the first line of a
// request that never ends, until release(). (A line, so that the connection reaches the server
// even when the listen queue was full and its handshake was answered with a SYN cookie.) A child,
// so that its descriptors do not count against the server's limit.
class IdleCrowd {
 public:
  IdleCrowd(int port, int count) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      holdConnections(port, count, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    readyFd_.reset(ready[0]);
    releaseFd_.reset(release[1]);
  }
  ~IdleCrowd() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The connections made (those that did not complete in time are left out); -1 on no answer.
  int connected() {
    pollfd entry{.fd = readyFd_.get(), .events = POLLIN, .revents = 0};
    int made = -1;
    if (::poll(&entry, 1, 60'000) > 0 &&
        ::read(readyFd_.get(), &made, sizeof made) != sizeof made) {
      made = -1;
    }
    return made;
  }

  void release() { releaseFd_.reset(); }

 private:
  // The child: only system calls from here on (the parent has threads).
  [[noreturn]] static void holdConnections(int port, int count, int ready, int release) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    constexpr std::string_view kLine = "GET / HTTP/1.1\r\n";
    // All at once, then each waited for within one overall bound.
    const sockaddr_in address = loopbackAddress(port);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fds.push_back(fd);
    }
    // A connection counts once the server's side has taken its line (acknowledged it).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<bool> sent(fds.size(), false), taken(fds.size(), false);
    int made = 0;
    while (made < count && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!sent[i]) {
          sent[i] = ::send(fds[i], kLine.data(), kLine.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(kLine.size());
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        if (sent[i] && !taken[i] &&
            ::getsockopt(fds[i], IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
            info.tcpi_state == TCP_ESTABLISHED && info.tcpi_unacked == 0) {
          taken[i] = true;
          ++made;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    (void)!::write(ready, &made, sizeof made);
    char ignored;
    (void)!::read(release, &ignored, 1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  UniqueFd readyFd_, releaseFd_;
};

// Closed connections must give their descriptors back: each page load is its own connection,
// closed by the client after the answer, as a browser does with its spare ones.
TEST(HeadlessConnectionsTest, PageLoadsLeaveNoDescriptorBehind) {
  FakeApp app;
  Headless headless(app);
  ASSERT_EQ(headless.get("").status, 200);
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    RawClient client(headless.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(pageRequest(headless.port())));
    ASSERT_EQ(client.readAnswer().status, 200) << "page load " << i;
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + 8; }))
      << before << " descriptors before, " << openDescriptors() << " after";
}

// Far more idle connections than descriptors: the server keeps serving the page, a connected
// page's events keep coming, and everything is given back once the crowd goes.
TEST(HeadlessConnectionsTest, IdleConnectionsBeyondTheDescriptorLimitDoNotStopTheServer) {
  FakeApp app;
  Headless headless(app);
  EventReader events(headless.url() + "bridge/events?token=" + headless.token());
  ASSERT_EQ(events.waitFor(": subscribed\n\n"), ": subscribed\n\n");
  const std::size_t before = openDescriptors();
  testing::DescriptorLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  {
    IdleCrowd crowd(headless.port(), 1100);
    EXPECT_GT(crowd.connected(), 1000);
    RawClient page(headless.port());
    ASSERT_TRUE(page.send(pageRequest(headless.port())));
    EXPECT_EQ(page.readAnswer().status, 200);
    EXPECT_EQ(headless.call("Emit", "1").status, 200);
    const std::string expected = ": subscribed\n\n" + event("patch:progress", R"({"filesDone":0})");
    EXPECT_EQ(events.waitFor(expected), expected);
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + 8; }))
      << before << " descriptors before, " << openDescriptors() << " after";
  EXPECT_EQ(headless.get("").status, 200);
}

// Out of descriptors for a while: once one is free again, waiting connections are served.
TEST(HeadlessConnectionsTest, AcceptsAgainOnceADescriptorIsFree) {
  FakeApp app;
  Headless headless(app);
  testing::DescriptorLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  std::vector<UniqueFd> filler;
  for (UniqueFd fd(::dup(0)); fd; fd = UniqueFd(::dup(0))) filler.push_back(std::move(fd));
  filler.pop_back();  // room for the client's own socket
  RawClient client(headless.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(pageRequest(headless.port())));
  // The server wakes up to a connection it cannot take.
  std::this_thread::sleep_for(300ms);
  filler.clear();
  EXPECT_EQ(client.readAnswer().status, 200);
}

// A connection that sends nothing is not kept for ever.
TEST(HeadlessConnectionsTest, DropsAConnectionThatStaysSilent) {
  FakeApp app;
  Headless headless(app);
  RawClient silent(headless.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.endedByServer());
  RawClient afterAnswer(headless.port());
  ASSERT_TRUE(afterAnswer.send(pageRequest(headless.port())));
  EXPECT_EQ(afterAnswer.readAnswer().status, 200);
  EXPECT_TRUE(afterAnswer.endedByServer());
}

// A burst of connections fits in the listen queue: none needs its SYN (or its request) sent
// twice, which would cost it a second or more.
TEST(HeadlessConnectionsTest, ABurstOfConnectionsIsTakenWithoutRetransmission) {
  FakeApp app;
  Headless headless(app);
  constexpr int kBurst = 200;
  std::vector<UniqueFd> burst;
  const sockaddr_in address = loopbackAddress(headless.port());
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int made =
        ::connect(burst.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(made == 0 || errno == EINPROGRESS);
  }
  // One bound for the whole burst, so that a server that stops answering fails the test soon.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  const auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  const std::string request = pageRequest(headless.port());
  for (auto& fd : burst) {
    pollfd entry{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    ASSERT_EQ(::poll(&entry, 1, left()), 1);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  int answered = 0;
  unsigned retransmitted = 0;
  for (auto& fd : burst) {
    ::fcntl(fd.get(), F_SETFL, 0);
    pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
    char head[16] = {};
    if (::poll(&entry, 1, left()) == 1 && ::recv(fd.get(), head, sizeof head - 1, 0) > 0 &&
        std::string_view(head).starts_with("HTTP/1.1 200")) {
      ++answered;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    retransmitted += info.tcpi_total_retrans;
  }
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(retransmitted, 0u);
}

// The page's routes take no body: one that is announced larger than a small request is refused
// before a byte of it is read, and the connection is closed rather than drained.
TEST(HeadlessConnectionsTest, RefusesBodiesOnThePageRoutesWithoutReadingThem) {
  FakeApp app;
  Headless headless(app);
  const std::string token = headless.token();
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"page, 300 MB announced", pageRequest(headless.port(), "/", "Content-Length: 300000000\r\n"),
       413},
      {"script, 64 KiB announced",
       pageRequest(headless.port(), "/app.js", "Content-Length: 65536\r\n"), 413},
      {"page, 5 bytes announced",
       pageRequest(headless.port(), "/", "Content-Length: 5\r\n") + "12345", 413},
      {"events, 10 bytes announced",
       pageRequest(headless.port(), "/bridge/events?token=" + token, "Content-Length: 10\r\n"),
       413},
      {"page, empty body announced", pageRequest(headless.port(), "/", "Content-Length: 0\r\n"),
       200},
      {"page, body of unannounced length",
       pageRequest(headless.port(), "/", "Transfer-Encoding: chunked\r\n"), 411},
      {"call without the token, 100 MB announced",
       "POST /bridge/call/Echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(headless.port()) +
           "\r\nContent-Length: 100000000\r\n\r\n",
       403},
      {"call with the token, 100 MB announced",
       "POST /bridge/call/Echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(headless.port()) +
           "\r\nX-Qor-Token: " + token + "\r\nContent-Length: 100000000\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(headless.port(), 5'000);
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.readAnswer().status, c.status);
    EXPECT_TRUE(client.endedByServer());
  }
}

std::string callRequest(int port, const std::string& token, const std::string& extra = "") {
  return "POST /bridge/call/Echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Qor-Token: " + token + "\r\n" + extra + "\r\n";
}

// More connections than the server takes at once (256), each announcing a body and sending one
// byte of it, shut nobody out: the page and a call with the token are still answered.
TEST(HeadlessConnectionsTest, BodiesThatStallHoldNoPlace) {
  FakeApp app;
  Headless headless(app);
  const int port = headless.port();
  const std::string token = headless.token();
  const std::string held = "Content-Length: 4000\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"page", pageRequest(port, "/", held) + "x"},
      {"script", pageRequest(port, "/app.js", held) + "x"},
      {"events", pageRequest(port, "/bridge/events?token=" + token, held) + "x"},
      {"call with the token", callRequest(port, token, held) + "x"},
      {"call without the token", callRequest(port, "", held) + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 300; ++i) {
      crowd.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(crowd.back()->connected());
      ASSERT_TRUE(crowd.back()->send(c.request));
    }
    // The bounds only keep a failure from hanging the test.
    RawClient page(port, 10'000);
    ASSERT_TRUE(page.send(pageRequest(port)));
    EXPECT_EQ(page.readAnswer().status, 200);
    RawClient call(port, 10'000);
    ASSERT_TRUE(call.send(callRequest(port, token, "Content-Length: 1\r\n") + "7"));
    const Answer answer = call.readAnswer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true,"result":7})");
  }
}

TEST(HeadlessTest, RefusesToListenBeyondLoopback) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const struct {
    std::string listen;
    std::string error;
  } cases[] = {
      {"0.0.0.0:0", R"(listen address "0.0.0.0:0": only 127.0.0.1:PORT is allowed)"},
      {"localhost:0", R"(listen address "localhost:0": only 127.0.0.1:PORT is allowed)"},
      {"127.0.0.2:0", R"(listen address "127.0.0.2:0": only 127.0.0.1:PORT is allowed)"},
      {"[::1]:0", R"(listen address "[::1]:0": only 127.0.0.1:PORT is allowed)"},
      {"127.0.0.1", R"(listen address "127.0.0.1": only 127.0.0.1:PORT is allowed)"},
      {"127.0.0.1:", R"(listen address "127.0.0.1:": only 127.0.0.1:PORT is allowed)"},
      {"127.0.0.1:65536", R"(listen address "127.0.0.1:65536": only 127.0.0.1:PORT is allowed)"},
      {"127.0.0.1:-1", R"(listen address "127.0.0.1:-1": only 127.0.0.1:PORT is allowed)"},
      {busy, "listening on " + busy + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    FakeApp app;
    bool announced = false;
    const auto status = runHeadless(
        app, WindowOptions{},
        {.listen = c.listen, .announce = [&](const std::string&) { announced = true; }}, nullptr);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.error)) << status.error().message();
    EXPECT_FALSE(announced);
  }
}

}  // namespace
}  // namespace qor::shell
