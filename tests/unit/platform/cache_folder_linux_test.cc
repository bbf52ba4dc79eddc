/*
 * Runs userCacheFolder with XDG_CACHE_HOME and HOME set to chosen values, and pins the two fixed
 * names of the Linux platform. Each case holds two ScopedVariable objects, so the process
 * environment is back as it was before the next case starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace qor::platform {
namespace {

// Sets or clears one variable for the life of the object, restoring it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Not copied: the text must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserCacheFolder, FromTheEnvironment) {
  const struct {
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::optional<std::string> folder;  // nothing: fails
  } cases[] = {
      {"/var/cache/me", "/home/me", "/var/cache/me"},
      {"relative/cache", "/home/me", "/home/me/.cache"},  // a relative one is not taken
      {"", "/home/me", "/home/me/.cache"},
      {std::nullopt, "/home/me/", "/home/me/.cache"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedVariable cache("XDG_CACHE_HOME", c.cache);
    ScopedVariable home("HOME", c.home);
    auto folder = userCacheFolder();
    // Checked first because *folder needs a value. A failure returns from the test, and the
    // destructors still restore both variables.
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (c.folder) {
      EXPECT_EQ(*folder, *c.folder);
    }
  }
}

TEST(Facts, NameAndLauncherFileName) {
  EXPECT_EQ(name(), "linux");
  EXPECT_EQ(launcherFileName(), "QorLauncher");
}

}  // namespace
}  // namespace qor::platform
