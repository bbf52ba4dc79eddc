// The player's download limit: KiB per second, 0 for none. It lives in the launcher's state
// folder ("launcher.json", beside runner.json), never in the client's files.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qor::launcher {

// The highest limit that can be set: 1 GiB per second.
inline constexpr std::int64_t kMaxDownloadLimit = 1'048'576;

// The stored limit; 0 when the file is missing or unusable, or holds a value out of range.
std::int64_t loadDownloadLimit(const std::string& stateFolder);
[[nodiscard]] qor::Status saveDownloadLimit(const std::string& stateFolder,
                                            std::int64_t kibPerSecond);

// The limit as the update engine takes it: bytes per second, 0 for none.
inline std::int64_t downloadLimitBytes(std::int64_t kibPerSecond) { return kibPerSecond * 1024; }

}  // namespace qor::launcher
