/*
 * Stores the choice of Linux runner as a small JSON file in the state folder and finds the Proton
 * builds installed on the machine. Loading never reports a failure: what cannot be read stays
 * empty. Saving does report one, since the choice would otherwise be lost unnoticed.
 */
#include "launcher/runner.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace qor::launcher {
namespace {

// Settings refuse a runner text beyond 4,096 bytes; written as JSON, a byte takes at most six
// ("\u001f"), so three of them stay below this and every saved runner is read back.
constexpr std::size_t kRunnerLimit = 128u << 10;

std::string runnerPath(const std::string& stateFolder) {
  return joinPath(stateFolder, "runner.json");
}

}  // namespace

LinuxRunner loadRunner(const std::string& stateFolder) {
  LinuxRunner runner;
  auto text = readFile(runnerPath(stateFolder), kRunnerLimit);
  if (!text) return runner;
  auto value = json::parseWhole(*text);
  if (!value || !value->is_object()) return runner;
  for (const auto& [name, member] : value->items()) {
    // Each read stands alone: a member of the wrong type is passed over and the other two still
    // load. Names must match exactly here, in letter case too.
    if (name == "umuRun") (void)json::read(member, name, runner.umuRun);
    if (name == "protonPath") (void)json::read(member, name, runner.protonPath);
    if (name == "prefix") (void)json::read(member, name, runner.prefix);
  }
  return runner;
}

qor::Status saveRunner(const std::string& stateFolder, const LinuxRunner& runner) {
  // On a first save the folder may not exist yet, and the write below needs it.
  if (auto made = makeDirs(stateFolder); !made) return made;
  const nlohmann::ordered_json record = {
      {"umuRun", runner.umuRun}, {"protonPath", runner.protonPath}, {"prefix", runner.prefix}};
  return writeFileAtomic(runnerPath(stateFolder), json::dump(record));
}

std::vector<std::string> protonInstallations(const std::string& home) {
  std::vector<std::string> roots = {"/usr/share/steam/compatibilitytools.d"};
  if (!home.empty()) {
    for (const char* steam : {".steam/steam", ".steam/root", ".local/share/Steam"}) {
      roots.push_back(joinPath(joinPath(home, steam), "steamapps/common"));
      roots.push_back(joinPath(joinPath(home, steam), "compatibilitytools.d"));
    }
  }
  std::vector<std::string> found;
  for (const std::string& root : roots) {
    std::error_code error;
    // With the error code given, a root that does not exist yields an empty range instead of an
    // exception, so the search moves on.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
      const std::string proton = joinPath(entry.path().string(), "proton");
      if (::access(proton.c_str(), X_OK) == 0) found.push_back(entry.path().string());
    }
  }
  // unique() removes only neighbours that are equal, so the sort has to come first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace qor::launcher
