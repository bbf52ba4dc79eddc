/*
 * Edits the client's server list line by line so that the game connects to the relay on this
 * machine. Old entries are dropped first, then the single remaining server is set and the document
 * saved.
 */
#include "launcher/server_list.h"

#include <charconv>

#include "base/file_io.h"
#include "base/path.h"
#include "ini/unicode.h"
#include "launcher/app.h"

namespace qor::launcher {
namespace {

// A decimal integer as the game reads one: an optional sign, digits, within 64 bits.
bool positiveDecimal(std::string_view text) {
  // from_chars takes no leading plus, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "2x"; a number beyond 64 bits sets `error`.
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

}  // namespace

// True for "IP_1" and "port_2"; false for "IP_0", whose number is not above 0, and for "COUNT",
// which has no underscore.
bool extraServerKey(std::string_view key) {
  const auto underscore = key.find('_');
  if (underscore == std::string_view::npos) return false;
  const std::string_view prefix = key.substr(0, underscore);
  if (!ini::equalFold(prefix, "IP") && !ini::equalFold(prefix, "Port")) return false;
  return positiveDecimal(key.substr(underscore + 1));
}

void dropKeys(ini::IniFile& document, std::string_view section,
              const std::function<bool(std::string_view key)>& drop) {
  std::vector<std::string> kept;
  bool inside = false;
  for (std::string& line : document.lines()) {
    if (auto name = ini::sectionName(line)) {
      // Decided anew at every header: each section of that name is cleaned, not only the first.
      inside = ini::equalFold(*name, section);
    } else if (inside) {
      auto keyed = ini::keyLine(line);
      if (keyed && drop(keyed->key)) continue;
    }
    kept.push_back(std::move(line));
  }
  document.lines() = std::move(kept);
}

qor::Status writeServerINI(const std::string& path, std::int64_t port) {
  auto document = ini::loadINI(path);
  if (!document) return fail(document.error());
  dropKeys(*document, "LOGIN_SERVER", extraServerKey);
  dropKeys(*document, "LAUNCHER", [](std::string_view key) { return ini::equalFold(key, "API"); });
  document->Set("LOGIN_SERVER", "COUNT", "1");
  document->Set("LOGIN_SERVER", "IP_0", "127.0.0.1");
  // Port 0 leaves an existing Port_0 line alone, which scrubServerINI relies on when no relay is
  // open.
  if (port > 0) document->Set("LOGIN_SERVER", "Port_0", std::to_string(port));
  return document->Save();
}

void App::scrubServerINI() {
  const std::string path = joinPath(clientDir_, "Server.ini");
  // A missing file is left missing, not created.
  if (!statPath(path)) return;
  if (auto written = writeServerINI(path, 0); !written) {
    logf("Server.ini: %v", written.error());
  }
}

}  // namespace qor::launcher
