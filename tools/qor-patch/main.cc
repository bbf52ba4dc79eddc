// qor-patch: one update run of the engine from a terminal or a script.
//
//   qor-patch --root DIR [--api URL] [--workers N] [--stall-timeout SECONDS]
//             [--progress bar|json|none] [--release-key BASE64] [--limit KIB_PER_SECOND]
//             [--verify] [--mirror URL]...
//
// The last line on stdout is always the outcome as one JSON object. Exit status: 0 when the
// folder is up to date, 1 when the run failed or was interrupted, 2 on bad usage. A first SIGINT
// or SIGTERM stops the run as a cancel does; a second ends the process at once.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/path.h"
#include "command_line.h"
#include "common/console.h"
#include "endpoint/load.h"
#include "outcome_json.h"
#include "patcher/errors.h"
#include "patcher/rate_limit.h"
#include "patcher/update.h"
#include "platform/platform.h"
#include "qor/build_settings.h"
#include "reporter.h"
#include "stop_on_signal.h"

namespace qor::patch_tool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDevFileName = "QorLauncher.dev.json";
constexpr const char* kWaitingNotice = "qor-patch: waiting for another update of this folder…";

int usageError(const Error& problem) {
  (void)tool::writeTo(tool::Stream::kErr,
                      "qor-patch: " + problem.message() + "\n" + std::string(kUsage));
  return kExitUsage;
}

// Where the run's manifest and files come from.
struct Service {
  std::string apiBase;
  std::vector<std::string> mirrors;
};

// --api, else the build's sealed endpoint or the folder's development file, with the mirrors
// of --mirror, else those of that endpoint record (an --api names no mirrors of its own).
Result<Service> service(const CommandLine& line) {
  if (!line.api.empty()) return Service{line.api, line.mirrors};
  std::vector<Error> leftOut;
  auto endpoint =
      endpoint::Load(build::kSealedEndpoint, joinPath(line.root, kDevFileName), &leftOut);
  if (!endpoint) return fail(endpoint.error());
  for (const Error& mirror : leftOut) {
    (void)tool::writeTo(tool::Stream::kErr, "qor-patch: " + mirror.message() + "\n");
  }
  return Service{endpoint->APIBase, line.mirrors.empty() ? endpoint->Mirrors : line.mirrors};
}

ProgressMode progressMode(const CommandLine& line) {
  if (line.progress) return *line.progress;
  return tool::isTerminal(tool::Stream::kErr) ? ProgressMode::kBar : ProgressMode::kNone;
}

Outcome failed(std::string code, const Error& err, const patcher::RunResult& result = {}) {
  return Outcome{.ok = false,
                 .updated = result.Updated,
                 .selfUpdated = result.SelfUpdated,
                 .version = result.Version,
                 .code = std::move(code),
                 .error = err.message()};
}

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

Outcome runUpdate(const CommandLine& line, const Service& service, Reporter& reporter,
                  const StopOnSignal& signals, std::stop_token stop) {
  patcher::Options options;
  options.APIBase = service.apiBase;
  options.Root = line.root;
  options.Workers = line.workers;
  options.StallTimeout = std::chrono::seconds(line.stallSeconds);  // 0: the engine's 30 s
  options.HTTP = nullptr;  // the engine's own client, with its transfer limits
  options.FreeBytes = platform::freeDiskBytes;
  options.ReleaseKey = line.releaseKey.empty() ? std::string(build::kReleaseKey) : line.releaseKey;
  if (line.limitKiB > 0) options.Limit = std::make_shared<patcher::RateLimit>(line.limitKiB * 1024);
  options.VerifyAll = line.verify;
  options.OnProgress = [&reporter](const patcher::Progress& p) { reporter.progress(p); };
  options.OnWarning = [&reporter](const std::string& l) { reporter.warning(l); };
  options.OnWaitForOtherRun = [&reporter] { reporter.notice(kWaitingNotice); };
  options.Mirrors = service.mirrors;

  auto [result, status] = patcher::Run(std::move(stop), options);
  if (!status) {
    // An interrupted manifest request reads as "server unreachable"; the signal is the cause.
    if (const int signal = signals.received(); signal != 0) {
      return failed("other", errorf("interrupted by %s: %v", signalName(signal), status.error()),
                    result);
    }
    return failed(patcher::failureCode(status.error()), status.error(), result);
  }
  return Outcome{.ok = true,
                 .updated = result.Updated,
                 .selfUpdated = result.SelfUpdated,
                 .version = result.Version};
}

// The second signal: the user will not wait for the run to wind down (a file system that does not
// answer, say). Whatever was put in place stays; partial files stay for the next run.
[[noreturn]] void endAtOnce(int signal) {
  printLine(outcomeJson(
      failed("other", errorf("interrupted by %s again: ended without waiting for the run to stop",
                             signalName(signal)))));
  std::_Exit(kExitFailed);
}

int run(int argc, char** argv) {
  tool::ignoreClosedReaders();
  const tool::Arguments arguments(argc, argv);
  auto line = parseCommandLine(arguments.argc(), arguments.argv());
  if (!line) return usageError(line.error());
  if (line->help) {
    (void)tool::writeTo(tool::Stream::kOut, kUsage);
    return kExitOk;
  }

  std::stop_source stop;
  StopOnSignal signals(stop, endAtOnce);  // before any other thread starts

  auto from = service(*line);
  if (!from) {
    printLine(outcomeJson(failed("offline", from.error())));
    return kExitFailed;
  }
  Reporter reporter(progressMode(*line));
  const Outcome outcome = runUpdate(*line, *from, reporter, signals, stop.get_token());
  reporter.finish();
  printLine(outcomeJson(outcome));
  return outcome.ok ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace qor::patch_tool

int main(int argc, char** argv) { return qor::patch_tool::run(argc, argv); }
