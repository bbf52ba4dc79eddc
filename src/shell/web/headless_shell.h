// The Shell that the application sees when the launcher runs headless: events go to the
// page's event streams, dialogs answer with the texts given on the command line, and the window
// operations become "shell:window" events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/file_logger.h"
#include "shell/shell.h"
#include "shell/web/bridge_server.h"
#include "shell/web/loop.h"

namespace qor::shell {

struct HeadlessAnswers {
  std::string question;      // the question dialog's answer
  std::string chosenFolder;  // the folder chooser's answer; empty: cancelled
};

class HeadlessShell final : public Shell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  // `logger` may be null (nothing is logged). `server` is touched only on the loop's thread.
  HeadlessShell(Application& app, std::shared_ptr<Loop> loop, BridgeServer* server,
                FileLogger* logger, HeadlessAnswers answers);

  void log(Level level, std::string_view message) override;
  void emit(std::string_view event, std::string_view payloadJson) override;
  Result<std::string> question(const QuestionDialog& dialog) override;
  Result<std::string> chooseFolder(const FolderDialog& dialog) override;
  void minimise() override;
  void unminimise() override;
  void show() override;
  // Runs the before-close hook on a thread of its own; unless it keeps the window, ends the
  // loop.
  void quit() override;

  // The window has gone: from now on log and emit are dropped, dialogs fail and quit does
  // nothing. The application may keep its reference for as long as it lives.
  void retire();

 private:
  bool live() const;

  Application& app_;
  const HeadlessAnswers answers_;
  mutable std::mutex mu_;
  std::shared_ptr<Loop> loop_;  // null once retired
  BridgeServer* server_;
  FileLogger* logger_;
};

}  // namespace qor::shell
