// A window shell for tests: records what the application asks of it and answers dialogs with
// preset answers.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace qor::testing {

// Calls made through the shell::Shell interface append to separate lists, which the test reads
// back as copies, so a snapshot stays valid while other threads go on calling. One mutex guards
// the lists and both preset answers. A preset must be in place before the dialog it should answer,
// and it serves later dialogs too until it is replaced.
class FakeShell : public shell::Shell {
 public:
  void log(shell::Level, std::string_view message) override {
    std::lock_guard lock(mu_);
    logs_.emplace_back(message);
  }
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  Result<std::string> question(const shell::QuestionDialog& dialog) override {
    std::lock_guard lock(mu_);
    questions_.push_back(dialog);
    return answer_;
  }
  // Unlike question(), this leaves no record of the dialog; a test sees only the effect of the
  // folder it preset.
  Result<std::string> chooseFolder(const shell::FolderDialog&) override {
    std::lock_guard lock(mu_);
    return folder_;
  }
  void minimise() override { record("minimise"); }
  void unminimise() override { record("unminimise"); }
  void show() override { record("show"); }
  void quit() override { record("quit"); }

  void setAnswer(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void setFolder(Result<std::string> folder) {
    std::lock_guard lock(mu_);
    folder_ = std::move(folder);
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<shell::QuestionDialog> questions() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  std::vector<std::string> windowCalls() {
    std::lock_guard lock(mu_);
    return window_;
  }

 private:
  // Takes mu_ itself, so the caller must not hold it. One shared list keeps the order between
  // different window calls.
  void record(const char* call) {
    std::lock_guard lock(mu_);
    window_.emplace_back(call);
  }
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<shell::QuestionDialog> questions_;
  std::vector<std::string> window_;
  // The answer to questions until setAnswer() replaces it.
  Result<std::string> answer_ = std::string("Não");
  Result<std::string> folder_ = std::string();
};

}  // namespace qor::testing
