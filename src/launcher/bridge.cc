// The bound operations as the page calls them: JSON in, JSON out.
#include <functional>
#include <map>

#include "launcher/app.h"

namespace qor::launcher {
namespace {

using shell::CallResult;
using Operation = std::function<CallResult(App&, std::string_view argument, std::uint64_t arrival)>;

// Wraps an operation that cannot fail.
template <typename F>
Operation always(F operation) {
  // The argument and the arrival number are dropped here, so whatever JSON the page sends with
  // such a call is never parsed and cannot make it fail.
  return [operation](App& app, std::string_view, std::uint64_t) {
    return CallResult::ok(toJson(operation(app)));
  };
}

// Wraps an operation that cannot fail and needs its call's place among the others.
template <typename F>
Operation inOrder(F operation) {
  return [operation](App& app, std::string_view, std::uint64_t arrival) {
    return CallResult::ok(toJson(operation(app, arrival)));
  };
}

// Wraps an operation without a result.
template <typename F>
Operation action(F operation) {
  return [operation](App& app, std::string_view, std::uint64_t) {
    operation(app);
    // The page still gets valid JSON, the literal null, for an operation that returns nothing.
    return CallResult::ok("null");
  };
}

// Wraps an operation whose failure rejects the call with its text.
template <typename F>
Operation fallible(F operation) {
  return [operation](App& app, std::string_view, std::uint64_t) {
    auto result = operation(app);
    // The failure is answered first because *result may be read only when a value is there.
    if (!result) return CallResult::rejected(result.error().message());
    return CallResult::ok(toJson(*result));
  };
}

const std::map<std::string, Operation, std::less<>>& operations() {
  // Built by the first call, which C++ guards against concurrent callers, and const from then on,
  // so calls on several threads can search it without a lock. std::less<> lets find() take a
  // string_view without making a std::string.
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
       [](App& app, std::string_view argument, std::uint64_t) {
         // Arguments that do not parse end the call here, before SaveSettings runs, so nothing is
         // stored from them.
         auto settings = settingsFromJson(argument);
         if (!settings) {
           return CallResult::rejected("error parsing arguments: " + settings.error().message());
         }
         if (auto saved = app.SaveSettings(*settings); !saved) {
           return CallResult::rejected(saved.error().message());
         }
         return CallResult::ok("null");
       }},
      {"StartUpdate", inOrder([](App& a, std::uint64_t n) { return a.StartUpdate(n); })},
      {"CancelUpdate",
       [](App& app, std::string_view, std::uint64_t arrival) {
         // Written out because it needs the arrival number but has no result: inOrder expects a
         // result, and action passes no number.
         app.CancelUpdate(arrival);
         return CallResult::ok("null");
       }},
      {"VerifyFiles", inOrder([](App& a, std::uint64_t n) { return a.VerifyFiles(n); })},
  };
  return table;
}

}  // namespace

// fetch_add returns the count before the addition, so the first call gets 0 + 1 = 1. That leaves 0
// free to mean "numbered now" in StartUpdate, VerifyFiles and CancelUpdate.
std::uint64_t App::arrive() { return arrivals_.fetch_add(1) + 1; }

shell::CallResult App::call(std::string_view operation, std::string_view argumentJson) {
  return call(operation, argumentJson, arrive());
}

shell::CallResult App::call(std::string_view operation, std::string_view argumentJson,
                            std::uint64_t arrival) {
  // Counted while it runs, so that shutdown can wait for it; none starts once shutdown has.
  Work work(*this);
  // Tested before the name is looked up, so once closed_ is set even an unknown operation gets
  // this answer.
  if (!work) return CallResult::rejected("O launcher está sendo fechado.");
  const auto& table = operations();
  const auto found = table.find(operation);
  if (found == table.end()) return CallResult::unknown();
  // `work` is destroyed only after the result has been built, so shutdown's wait also covers
  // turning the answer into JSON.
  return found->second(*this, argumentJson, arrival);
}

}  // namespace qor::launcher
