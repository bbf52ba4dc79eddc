// The names the Windows single instance uses, for the tests that play its peers.
#pragma once

#include <string>

#include "base/error.h"

namespace qor::shell {

struct InstanceNames {
  // "Local\<id>-<user's SID>": the mutex whose existence marks the running launch, in this
  // logon session's namespace.
  std::wstring mutex;
  // "\\.\pipe\<id>-<user's SID>-<session number>": pipes have one namespace for the machine.
  std::wstring pipe;
};

// Fails for an id that is empty, too long or holds a "\" or a character below U+0020.
[[nodiscard]] Result<InstanceNames> instanceNames(const std::string& id);

}  // namespace qor::shell
