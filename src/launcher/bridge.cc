// The bound operations as the page calls them: JSON in, JSON out.
#include <functional>
#include <map>

#include "launcher/app.h"

namespace qor::launcher {
namespace {

using shell::CallResult;
using Operation = std::function<CallResult(App&, std::string_view argument)>;

// Wraps an operation that cannot fail.
template <typename F>
Operation always(F operation) {
  return [operation](App& app, std::string_view) { return CallResult::ok(toJson(operation(app))); };
}

// Wraps an operation without a result.
template <typename F>
Operation action(F operation) {
  return [operation](App& app, std::string_view) {
    operation(app);
    return CallResult::ok("null");
  };
}

// Wraps an operation whose failure rejects the call with its text.
template <typename F>
Operation fallible(F operation) {
  return [operation](App& app, std::string_view) {
    auto result = operation(app);
    if (!result) return CallResult::rejected(result.error().message());
    return CallResult::ok(toJson(*result));
  };
}

const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"CheckStartup", always([](App& a) { return a.CheckStartup(); })},
      {"ChooseInstallFolder", always([](App& a) { return a.ChooseInstallFolder(); })},
      {"Close", action([](App& a) { a.Close(); })},
      {"GetNews", fallible([](App& a) { return a.GetNews(); })},
      {"GetResolutions", always([](App& a) { return a.GetResolutions(); })},
      {"GetSettings", fallible([](App& a) { return a.GetSettings(); })},
      {"GetStatus", always([](App& a) { return a.GetStatus(); })},
      {"Install", always([](App& a) { return a.Install(); })},
      {"Minimize", action([](App& a) { a.Minimize(); })},
      {"OpenClientFolder", action([](App& a) { a.OpenClientFolder(); })},
      {"Play", fallible([](App& a) { return a.Play(); })},
      {"SaveSettings",
       [](App& app, std::string_view argument) {
         auto settings = settingsFromJson(argument);
         if (!settings) {
           return CallResult::rejected("error parsing arguments: " + settings.error().message());
         }
         if (auto saved = app.SaveSettings(*settings); !saved) {
           return CallResult::rejected(saved.error().message());
         }
         return CallResult::ok("null");
       }},
      {"StartUpdate", always([](App& a) { return a.StartUpdate(); })},
      {"CancelUpdate", action([](App& a) { a.CancelUpdate(); })},
      {"VerifyFiles", always([](App& a) { return a.VerifyFiles(); })},
  };
  return table;
}

}  // namespace

shell::CallResult App::call(std::string_view operation, std::string_view argumentJson) {
  // Counted while it runs, so that shutdown can wait for it; none starts once shutdown has.
  Work work(*this);
  if (!work) return CallResult::rejected("O launcher está sendo fechado.");
  const auto& table = operations();
  const auto found = table.find(operation);
  if (found == table.end()) return CallResult::unknown();
  return found->second(*this, argumentJson);
}

}  // namespace qor::launcher
