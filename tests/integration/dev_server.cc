/*
 * Polls a child's stdout every 10 ms until a whole line is there, giving up when the child ends or
 * kStartLimit passes.
 */
#include "dev_server.h"

namespace qor::testing {

std::string awaitFirstLine(ChildProcess& process, const std::string& name) {
  const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::string out = process.out();
    // Text without its newline may be half written, so polling goes on.
    if (const auto end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
    if (!process.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(name + " printed no address line; stderr:\n" + process.err());
}

}  // namespace qor::testing
