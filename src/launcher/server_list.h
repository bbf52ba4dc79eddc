// The client's server list ("Server.ini"), pointed at the local relay.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ini/ini_file.h"

namespace qor::launcher {

// Leaves one login server, 127.0.0.1, and (when `port` > 0) sets its port; removes the other
// entries and the "API" key of "LAUNCHER". Every other line stays as it was.
[[nodiscard]] qor::Status writeServerINI(const std::string& path, std::int64_t port);

// Removes the key lines that `drop` accepts from every section named `section`.
void dropKeys(ini::IniFile& document, std::string_view section,
              const std::function<bool(std::string_view key)>& drop);

// IP_n or Port_n (any letter case) with a decimal n greater than 0.
bool extraServerKey(std::string_view key);

}  // namespace qor::launcher
