/*
 * Finds a scenario by its exact, case-sensitive name in the kScenarios table.
 */
#include "scenarios.h"

namespace qor::devserver {

std::optional<Scenario> scenarioNamed(std::string_view name) {
  for (const ScenarioInfo& info : kScenarios) {
    if (info.name == name) return info.scenario;
  }
  return std::nullopt;
}

}  // namespace qor::devserver
