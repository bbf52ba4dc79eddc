// The records that cross the bridge to the page, and their JSON forms: members in a fixed
// order, some omitted when empty, absent lists as null, numbers in their shortest form and
// points in time in RFC 3339.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "patcher/update.h"

namespace qor::launcher {

struct Startup {
  std::string clientDir;
  bool gameFound = false;
  std::int64_t freeBytes = 0;
  bool diskOk = false;
  std::string error;  // omitted when empty
  bool autoStart = false;
  std::string launcherVersion;
  std::string installDir;  // omitted when empty
  bool installPending = false;
};

struct Bonus {
  double exp = 0;
  double drop = 0;
  double gold = 0;
  std::string name;
  std::string until;  // passed through as the server gave it
};

struct Status {
  bool reachable = false;
  std::string name;
  std::int64_t online = 0;
  bool maintenance = false;
  std::string message;  // omitted when empty
  std::int64_t version = 0;
  std::int64_t pingMs = 0;
  std::string error;           // omitted when empty
  std::optional<Bonus> bonus;  // omitted when absent
};

struct NewsItem {
  std::int64_t id = 0;
  std::string title;
  std::string body;
  std::string tag;
  Timestamp date;
};

struct LinuxRunner {
  std::string umuRun;
  std::string protonPath;
  std::string prefix;
};

struct Settings {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool windowed = false;
  bool effects = false;
  std::int64_t sight = 0;
  std::int64_t sightChar = 0;
  std::int64_t shape = 0;
  std::int64_t texture = 0;
  bool shadow = false;
  std::int64_t motionBlur = 0;
  bool bloom = false;
  bool glass = false;
  bool blood = false;
  bool showName = false;
  bool voice = false;
  bool autoStart = false;
  std::string platform;
  LinuxRunner runner;
  std::optional<std::vector<std::string>> protonOptions;  // null when absent
  std::int64_t downloadLimit = 0;                         // KiB per second; 0: none
};

struct PlayResult {
  bool banned = false;
  std::string message;
};

struct UpdateResult {
  bool ok = false;
  std::int64_t updated = 0;
  bool restarting = false;
  std::string error;  // omitted when empty
  std::string code;   // omitted when empty
};

struct InstallResult {
  bool moved = false;
  std::string error;  // omitted when empty
};

std::string toJson(const Startup& startup);
std::string toJson(const Status& status);
std::string toJson(const std::optional<std::vector<NewsItem>>& news);
std::string toJson(const Settings& settings);
std::string toJson(const PlayResult& result);
std::string toJson(const UpdateResult& result);
std::string toJson(const InstallResult& result);
std::string toJson(const patcher::Progress& progress);
std::string toJson(const std::vector<std::string>& texts);
// The "game:state" payload.
std::string gameStateJson(bool running, bool tunnel);

// Decodes the argument of SaveSettings. Members match without regard to letter case; missing
// or null members keep their zero values, unknown ones are ignored; a member of the wrong type
// fails with a message naming it.
[[nodiscard]] Result<Settings> settingsFromJson(std::string_view text);

// The status service's record and the news service's list, as the launcher reads them.
[[nodiscard]] Result<Status> statusFromJson(std::string_view text);
[[nodiscard]] Result<std::optional<std::vector<NewsItem>>> newsFromJson(std::string_view text);

}  // namespace qor::launcher
