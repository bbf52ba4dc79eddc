// qor-patch's --release-key, run as a process against the in-process patch service.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "patcher/signature.h"
#include "support/child_process.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

namespace fs = std::filesystem;

Finished patch(const std::string& api, const std::string& root, const std::string& key) {
  return runTool(
      {QOR_PATCH_PATH, "--root", root, "--api", api, "--progress", "none", "--release-key", key});
}

TEST(QorPatchReleaseKey, AnUnsignedReleaseIsUntrustedAndNothingIsWritten) {
  TempDir keys;
  const std::string key = *patcher::createSigningKey(keys.file("release.pem"));
  PatchServer server;  // serves no signature
  server.publish("3", {{"Veyl.exe", "game"}});
  TempDir root;
  const Finished run = patch(server.url(), root.path(), key);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto outcome = nlohmann::json::parse(lastLine(run.out), nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << run.out;
  EXPECT_EQ(outcome.value("code", ""), "untrusted") << run.out;
  EXPECT_FALSE(fs::exists(root.file("Veyl.exe")));
  EXPECT_FALSE(fs::exists(root.file("userdata/patch-manifest.json")));
  EXPECT_TRUE(server.fileRequests("Veyl.exe").empty());
}

TEST(QorPatchReleaseKey, AKeyThatIsNotBase64Of32BytesIsBadUsage) {
  TempDir root;
  for (const std::string key : {"abc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", ""}) {
    const Finished run = patch("http://127.0.0.1:1", root.path(), key);
    EXPECT_EQ(run.exitCode, 2) << key;
    EXPECT_NE(run.err.find("usage: qor-patch"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qor::testing
