// The development operator's signed manifest (qor-devserver --sign-key), checked as the update
// engine checks it, and its absence without a key.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "dev_server.h"
#include "patcher/errors.h"
#include "patcher/signature.h"
#include "patcher/update.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qor::testing {
namespace {

// qor-devserver on free ports with the given extra arguments; its API base.
class SigningDevServer {
 public:
  // Port 0 lets the system pick free ports, so the real addresses are known only once the tool
  // runs. Its first output line is JSON holding them; waiting for that line also keeps a test from
  // calling `api` too early.
  SigningDevServer(const std::string& client, std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        QOR_DEVSERVER_TOOL, "--api-port", "0",        "--login-port", "0",
        "--game-port",      "0",          "--client", client};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    api = Json::parse(awaitFirstLine(*process_, "qor-devserver")).at("api").get<std::string>();
  }
  ~SigningDevServer() {
    // Each test that uses this class also checks the shutdown: SIGTERM has to end the tool with
    // exit code 0, and its error output is shown if it does not.
    process_->kill(SIGTERM);
    EXPECT_EQ(process_->wait(), 0) << process_->err();
  }

  std::string api;

 private:
  std::unique_ptr<ChildProcess> process_;
};

TEST(DevServerSigning, SignsItsManifestForTheEngineWithTheKeyItWasGiven) {
  TempDir keys;
  // The call leaves the private key in release.pem and returns the public half as text, so it has
  // to come before the server that is started with that file.
  const std::string publicKey = *patcher::createSigningKey(keys.file("release.pem"));
  TempDir client;
  writeBytes(client.file("Veyl.exe"), "game");
  SigningDevServer server(client.path(), {"--sign-key", keys.file("release.pem")});

  HttpClient http;
  auto manifest = http.getBody(HttpRequest{server.api + "/api/patch/manifest", {}}, {}, 1 << 20);
  auto signature =
      http.getBody(HttpRequest{server.api + "/api/patch/manifest.sig", {}}, {}, 1 << 20);
  ASSERT_TRUE(manifest && signature);
  EXPECT_EQ(signature->first.status, 200);
  EXPECT_EQ(signature->first.header("cache-control"), "no-cache");
  // The signature is checked over the manifest body exactly as received; parsing and dumping the
  // JSON again could change its bytes and break the match.
  EXPECT_TRUE(
      patcher::ReleasePublicKey::parse(publicKey)->verify(manifest->second, signature->second));

  TempDir root;
  patcher::Options options;
  options.APIBase = server.api;
  options.Root = root.path();
  options.ReleaseKey = publicKey;
  // The same public key now goes through a whole update into an empty folder, so the engine has to
  // accept the signature before Veyl.exe can arrive.
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(readBytes(root.file("Veyl.exe")), "game");
}

TEST(DevServerSigning, WithoutAKeyTheManifestIsUnsignedAndAKeyedRunRefusesIt) {
  TempDir client;
  writeBytes(client.file("Veyl.exe"), "game");
  SigningDevServer server(client.path(), {});
  HttpClient http;
  auto signature =
      http.getBody(HttpRequest{server.api + "/api/patch/manifest.sig", {}}, {}, 1 << 20);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->first.status, 404);

  TempDir keys;
  TempDir root;
  patcher::Options options;
  options.APIBase = server.api;
  options.Root = root.path();
  // This key pair belongs to the engine alone. The server was started without `--sign-key`, so the
  // run has no signature to check against it and must fail.
  options.ReleaseKey = *patcher::createSigningKey(keys.file("release.pem"));
  auto [result, status] = patcher::Run({}, options);
  ASSERT_FALSE(status);
  EXPECT_STREQ(patcher::failureCode(status.error()), "untrusted");
}

TEST(DevServerSigning, AKeyThatCannotSignStopsTheStart) {
  TempDir dir;
  writeBytes(dir.file("bad.pem"), "not a key\n");
  // The tool is run to its end here instead of through SigningDevServer, whose constructor waits
  // for a first line with the API address.
  const Finished run =
      runTool({QOR_DEVSERVER_TOOL, "--api-port", "0", "--login-port", "0", "--game-port", "0",
               "--client", dir.path(), "--sign-key", dir.file("bad.pem")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("signing key"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qor::testing
