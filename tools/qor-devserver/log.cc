#include "log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/file.h"

namespace qor::devserver {

void logLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
  std::string text = stamp;
  text += line;
  text += '\n';
  // A log line that cannot be written is dropped; there is nowhere else to report it.
  (void)writeAll(STDERR_FILENO, text);
}

}  // namespace qor::devserver
