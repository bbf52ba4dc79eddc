// The session keys the session endpoint has handed out; the login and game servers accept a
// relayed connection only with one of them.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::devserver {

class IssuedKeys {
 public:
  // A new key of `digits` random lower-case hexadecimal digits, remembered from now on.
  // Fails only when the system cannot supply random bytes. Any thread.
  [[nodiscard]] Result<std::string> issue(std::size_t digits);

  bool contains(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace qor::devserver
