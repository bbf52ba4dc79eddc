#include "shell/webview2/runtime_version.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor::shell::webview2 {
namespace {

struct VersionCase {
  std::string_view installed;
  std::string_view minimum;
  bool newEnough;
};

TEST(RuntimeVersion, ComparesPartByPartAsNumbers) {
  const VersionCase cases[] = {
      {"94.0.992.31", "94.0.992.31", true},
      {"94.0.992.30", "94.0.992.31", false},
      {"94.0.992.32", "94.0.992.31", true},
      {"120.0.2210.91", "94.0.992.31", true},
      // Text order would put these the other way round.
      {"100.0.0.0", "99.9.9.9", true},
      {"94.0.992.4", "94.0.992.31", false},
      {"94.0.1000.0", "94.0.992.31", true},
      {"93.9999.9999.9999", "94.0.992.31", false},
      // Missing trailing parts are zeros.
      {"94.0.992", "94.0.992.31", false},
      {"95", "94.0.992.31", true},
      {"94.0.992.31.0", "94.0.992.31", true},
      {"94.0.992.31.1", "94.0.992.31", true},
      // Leading zeros do not make a part smaller or larger.
      {"094.0.0992.031", "94.0.992.31", true},
      // What cannot be read is never new enough.
      {"", "94.0.992.31", false},
      {"94.0.992.31 beta", "94.0.992.31", false},
      {"v120.0.0.0", "94.0.992.31", false},
      {"120..0.0", "94.0.992.31", false},
      {"120.0.0.", "94.0.992.31", false},
      {".120.0.0", "94.0.992.31", false},
      {"-120.0.0.0", "94.0.992.31", false},
      {"99999999999.0.0.0", "94.0.992.31", false},
      {"120.0.0.0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeNewEnough(c.installed, c.minimum), c.newEnough)
        << "installed \"" << c.installed << "\", minimum \"" << c.minimum << "\"";
  }
}

TEST(RuntimeVersion, ALongRunOfPartsIsNotAVersion) {
  std::string text = "1";
  for (int i = 0; i < 40; ++i) text.append(".1");
  EXPECT_FALSE(parseDottedVersion(text).has_value());
}

}  // namespace
}  // namespace qor::shell::webview2
