// The development operator (qor-devserver) as a test runs it: the real binary on loopback ports
// picked by the system, stopped with SIGTERM when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "support/child_process.h"

namespace qor::testing {

using Json = nlohmann::json;

// Bounds on waiting for a program's first line, so a broken build fails instead of hanging.
constexpr auto kStartLimit = std::chrono::seconds(30);

// The first line `process` wrote to its stdout; throws, with its stderr, when none comes.
std::string awaitFirstLine(ChildProcess& process, const std::string& name);

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  Json json() const { return Json::parse(body); }
};

// One qor-devserver process, stopped with SIGTERM at the end of the test.
class DevServer {
 public:
  // Starts the server on free ports with the given scenarios; `client` empty leaves out --client
  // (the server then makes its demo client). `env` is applied over the inherited environment.
  DevServer(const std::string& client, const std::vector<std::string>& scenarios,
            const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {QOR_DEVSERVER_TOOL, "--api-port", "0", "--login-port", "0",
                                     "--game-port",      "0"};
    if (!client.empty()) argv.insert(argv.end(), {"--client", client});
    for (const std::string& scenario : scenarios) argv.insert(argv.end(), {"--scenario", scenario});
    process_ = std::make_unique<ChildProcess>(argv, env);
    const Json line = Json::parse(awaitFirstLine(*process_, "qor-devserver"));
    api = line.at("api").get<std::string>();
    login = line.at("login").get<int>();
    game = line.at("game").get<int>();
    clientDir = line.at("client").get<std::string>();
  }

  // A server that does not stop cleanly (a sanitizer report included) fails the test.
  ~DevServer() {
    if (!process_->running()) return;
    if (const int code = stop(); code != 0) {
      ADD_FAILURE() << "qor-devserver exited with " << code << "; stderr:\n" << log();
    }
  }

  // Stops the server as a terminal or a supervisor would; returns its exit code.
  int stop() {
    http_.reset();  // its idle connections would only make the server wait for them
    process_->kill(SIGTERM);
    return process_->wait();
  }

  std::string log() const { return process_->err(); }

  Answer get(const std::string& path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto answer = http_->getBody(HttpRequest{api + path, std::move(headers)}, {}, 16u << 20);
    if (!answer) throw std::runtime_error("GET " + path + ": " + answer.error().message());
    return Answer{answer->first.status, answer->first.headers, answer->second};
  }

  Answer post(const std::string& path, const std::string& body) {
    std::string received;
    const HttpHandler handler{nullptr, [&](std::string_view chunk) -> Status {
                                received += chunk;
                                return {};
                              }};
    auto answer = http_->post(HttpRequest{api + path, {{"Content-Type", "application/json"}}}, body,
                              {}, handler);
    if (!answer) throw std::runtime_error("POST " + path + ": " + answer.error().message());
    return Answer{answer->status, answer->headers, received};
  }

  // A session key issued by the server.
  std::string sessionKey() {
    const Answer answer = post("/api/launcher/session", kSessionBody);
    if (answer.status != 200) throw std::runtime_error("no session key: " + answer.body);
    return answer.json().at("key").get<std::string>();
  }

  static constexpr const char* kSessionBody =
      R"({"macs":["0A:1B:2C:3D:4E:5F"],"nics":["{6B29FC40-CA47-1067-B31D-00DD010662DA}"],)"
      R"("disk":"S3Z9NB0K123456","platform":"linux"})";

  std::string api;
  int login = 0;
  int game = 0;
  std::string clientDir;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<HttpClient> http_ = std::make_unique<HttpClient>();
};

}  // namespace qor::testing
