/*
 * Decides whether the installed web view runtime is new enough and, if not, offers the user its
 * download page. The caller supplies the question, the browser and the log as functions, so
 * nothing here touches a window itself. Log lines are in English, while the question and the
 * returned error are in Portuguese for the user.
 */
#include "shell/webview2/runtime_check.h"

#include "base/format.h"
#include "shell/webview2/runtime_version.h"

namespace qor::shell::webview2 {
namespace {

// Both the button's label and the answer to compare with, since a question returns the text of the
// chosen button.
constexpr const char* kYes = "Sim";
constexpr const char* kNo = "Não";

// The runtime's state in the user's words: "is not installed" or "is too old".
std::string whatIsWrong(const Result<std::string>& version) {
  // Both results must read on from the word "runtime", as they are set into the offer and into the
  // final error.
  if (!version) return "não está instalado neste computador";
  return format("instalado neste computador (versão %s) é antigo demais", *version);
}

QuestionDialog offer(const std::string& wrong) {
  return QuestionDialog{
      .title = "Veyl Online",
      .message = format("O Veyl Online Launcher precisa do Microsoft Edge WebView2 Runtime, "
                        "versão %s ou mais nova. O runtime %s.\n\n"
                        "Deseja abrir agora a página de download do WebView2 Runtime?",
                        kMinimumRuntime, wrong),
      .buttons = {kYes, kNo},
      .defaultButton = kYes,
      .cancelButton = "No",
  };
}

// The sink may be empty, and calling an empty function would throw.
void note(const LogSink& log, Level level, const std::string& line) {
  if (log) log(level, line);
}

}  // namespace

Status checkRuntime(WebViewEngine& engine, const AskFunction& ask, const OpenUrlFunction& openUrl,
                    const LogSink& log) {
  const Result<std::string> version = engine.runtimeVersion();
  if (version && runtimeNewEnough(*version, kMinimumRuntime)) return {};
  note(log, Level::Error,
       version ? format("WebView2 runtime %s is older than %s", *version, kMinimumRuntime)
               : format("no WebView2 runtime: %v", version.error()));
  const std::string wrong = whatIsWrong(version);
  const Result<std::string> answer = ask(offer(wrong));
  if (!answer) {
    note(log, Level::Error, format("the runtime's offer could not be shown: %v", answer.error()));
  } else if (*answer == kYes || *answer == "Yes") {
    // A page that doesn't open is only logged; the result below is the same.
    const Status opened = openUrl(std::string(kRuntimeDownloadUrl));
    if (!opened) note(log, Level::Error, format("%v", opened.error()));
  }
  // Fails even after a yes, because nothing here waits for an installation: the check passes only
  // on a later run.
  return fail(
      format("O Microsoft Edge WebView2 Runtime %s. O Veyl Online Launcher precisa da "
             "versão %s ou mais nova.",
             wrong, kMinimumRuntime));
}

}  // namespace qor::shell::webview2
