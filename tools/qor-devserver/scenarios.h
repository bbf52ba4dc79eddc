// The faults and states the development operator can be started with (--scenario NAME).
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

namespace qor::devserver {

enum class Scenario {
  kMaintenance,   // status: maintenance with a notice
  kBonus,         // status: a rate bonus that ends two days from now
  kStatus500,     // status: 500
  kNewsNull,      // news: a body of JSON null
  kNews204,       // news: 204 without a body
  kNewsBadDate,   // news: one entry whose date is not RFC 3339
  kBan,           // session: banned for three days
  kBanPerm,       // session: banned for good
  kRateLimit,     // session: 429
  kBadKey,        // session: a key one digit short
  kSessionSlow,   // session: the answer comes after 8 seconds
  kManifest503,   // patch: the manifest answers 503
  kFile503,       // patch: every request for the manifest's first file answers 503
  kCorruptFile,   // patch: the first non-empty file is served with wrong bytes of the right length
  kSlow,          // patch: every file transfer is held to about 256 KiB/s
  kLoginOffline,  // login server: the port is held but nothing listens
  kCount,
};

struct ScenarioInfo {
  Scenario scenario;
  std::string_view name;
};

inline constexpr ScenarioInfo kScenarios[] = {
    {Scenario::kMaintenance, "maintenance"},
    {Scenario::kBonus, "bonus"},
    {Scenario::kStatus500, "status-500"},
    {Scenario::kNewsNull, "news-null"},
    {Scenario::kNews204, "news-204"},
    {Scenario::kNewsBadDate, "news-bad-date"},
    {Scenario::kBan, "ban"},
    {Scenario::kBanPerm, "ban-perm"},
    {Scenario::kRateLimit, "rate-limit"},
    {Scenario::kBadKey, "bad-key"},
    {Scenario::kSessionSlow, "session-slow"},
    {Scenario::kManifest503, "manifest-503"},
    {Scenario::kFile503, "file-503"},
    {Scenario::kCorruptFile, "corrupt-file"},
    {Scenario::kSlow, "slow"},
    {Scenario::kLoginOffline, "login-offline"},
};

// The scenario called `name`, if there is one.
std::optional<Scenario> scenarioNamed(std::string_view name);

// The scenarios switched on for this run; fixed once the servers start.
class Scenarios {
 public:
  void add(Scenario scenario) { on_.set(static_cast<std::size_t>(scenario)); }
  bool has(Scenario scenario) const { return on_.test(static_cast<std::size_t>(scenario)); }

 private:
  std::bitset<static_cast<std::size_t>(Scenario::kCount)> on_;
};

}  // namespace qor::devserver
