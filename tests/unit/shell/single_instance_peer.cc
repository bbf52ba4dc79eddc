// A launch of its own for the single-instance suite on Windows, run as a separate process.
//   launch <id> <wait ms> <cwd> [args...]  acquires: exit 0 when it handed over, 3 when it runs
//                                          itself (the problem, if any, on standard error)
//   take-over <id> <wait ms> <cwd>         acquires as a launcher's successor, waiting up to
//                                          <wait ms> for the running one to let go: exit 0
//                                          when it handed over, 4 when it runs with the guard,
//                                          3 when it runs without
//   stuck <id> <folder>                    becomes the running instance and never answers:
//                                          writes <folder>/ready, then waits for
//                                          <folder>/release (at most a minute)
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/file_io.h"
#include "base/path.h"
#include "base/win32.h"
#include "shell/single_instance.h"

namespace {

using namespace qor;

std::vector<std::string> arguments() {
  struct Free {
    void operator()(wchar_t** p) const { ::LocalFree(p); }
  };
  int count = 0;
  const std::unique_ptr<wchar_t*, Free> wide(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(win32::narrow(wide.get()[i]));
  return args;
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.size() >= 4 && args[0] == "launch") {
    const std::vector<std::string> handed(args.begin() + 4, args.end());
    auto instance = shell::SingleInstance::acquire(args[1], handed, args[3],
                                                   std::chrono::milliseconds(std::stoi(args[2])));
    if (instance.role() == shell::SingleInstance::Role::HandedOver) return 0;
    if (instance.problem()) std::fprintf(stderr, "%s\n", instance.problem()->message().c_str());
    return 3;
  }
  if (args.size() == 4 && args[0] == "take-over") {
    auto instance =
        shell::SingleInstance::acquire(args[1], {}, args[3], shell::SingleInstance::kLockWait,
                                       std::chrono::milliseconds(std::stoi(args[2])));
    if (instance.role() == shell::SingleInstance::Role::HandedOver) return 0;
    return instance.ownsSocket() ? 4 : 3;
  }
  if (args.size() == 3 && args[0] == "stuck") {
    auto instance = shell::SingleInstance::acquire(args[1], {}, "/");
    if (instance.role() != shell::SingleInstance::Role::Primary || !instance.ownsSocket()) {
      return 4;
    }
    if (!writeFileAtomic(joinPath(args[2], "ready"), "")) return 5;
    for (int i = 0; i < 1200 && !statPath(joinPath(args[2], "release")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  std::fprintf(stderr,
               "usage: launch <id> <wait ms> <cwd> [args...] | take-over <id> <wait ms> <cwd> | "
               "stuck <id> <folder>\n");
  return 2;
}
