// Runs the built qor-seal binary through a shell, as the build scripts do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "endpoint/aead.h"
#include "endpoint/base64url.h"
#include "endpoint/endpoint.h"
#include "endpoint/sealed.h"
#include "qor/build_settings.h"
#include "support/temp_dir.h"

namespace qor::endpoint {
namespace {

using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Must stay exactly 24 bytes long: BadUsageExitsWithTwo shows --label refusing 5 and 25 bytes with
// exit code 2, and the other tests need this label accepted.
constexpr char kOtherLabel[] = "another-label-of-24-byte";

struct Outcome {
  // Stays -1 when std::system fails or the shell does not exit normally; a real exit code is never
  // negative.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Inside single quotes the shell expands nothing, so only a quote itself needs care: it's becomes
// 'it'\''s'. Empty text becomes '', which keeps an empty argument on the command line, as the
// --open "" case needs.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

Outcome runSeal(std::vector<std::string> args, const std::string& input = "") {
  TempDir dir;
  // Written even when `input` is empty, so that the tool meets the end of its input at once and
  // does not read the stdin of the test run.
  writeBytes(dir.file("in"), input);
  std::string command = shellQuoted(QOR_SEAL_PATH);
  for (const std::string& arg : args) command += " " + shellQuoted(arg);
  command += " <" + shellQuoted(dir.file("in")) + " >" + shellQuoted(dir.file("out")) + " 2>" +
             shellQuoted(dir.file("err"));
  const int status = std::system(command.c_str());
  Outcome run;
  // std::system returns a wait status and not the exit code: on Linux, exit code 2 arrives as 512.
  // WEXITSTATUS means something only once WIFEXITED holds.
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = readBytes(dir.file("out"));
  run.err = readBytes(dir.file("err"));
  return run;
}

// For an empty line size() - 1 wraps to npos and substr still returns an empty string, so missing
// output fails the check without an exception.
std::string withoutNewline(const std::string& line) {
  EXPECT_TRUE(line.ends_with('\n')) << line;
  return line.substr(0, line.size() - 1);
}

TEST(QorSeal, SealsStdinAndOpensItAgain) {
  const Outcome sealed = runSeal(
      {}, R"({"host":"game.example.net","login":7000,"game":7100,"api":"https://api.example/"})");
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  EXPECT_EQ(sealed.err, "");
  const std::string text = withoutNewline(sealed.out);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << text;

  const Outcome opened = runSeal({"--open", text});
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out,
            R"({"host":"game.example.net","login":7000,"game":7100,"api":"https://api.example"})"
            "\n");

  // Without --label the tool uses the label the launcher is built with.
  const Endpoint want{"game.example.net", 7000, 7100, "https://api.example"};
  EXPECT_EQ(Open(text).value(), want);
}

TEST(QorSeal, HonoursAnotherLabel) {
  const Outcome sealed = runSeal({"--label", kOtherLabel}, R"({"host":"h","login":1,"game":2})");
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  const std::string text = withoutNewline(sealed.out);

  const Outcome opened = runSeal({"--open", text, "--label", kOtherLabel});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, R"({"host":"h","login":1,"game":2,"api":""})"
                        "\n");

  // The default label is not the one the text was sealed with, so opening fails and stdout stays
  // empty.
  const Outcome wrongLabel = runSeal({"--open", text});
  EXPECT_EQ(wrongLabel.exitCode, 1);
  EXPECT_EQ(wrongLabel.out, "");
  EXPECT_EQ(wrongLabel.err, "qor-seal: endpoint: invalid blob\n");
}

// A text sealed before its mirror's fault was refused opens as the launcher takes it.
TEST(QorSeal, OpensATextWithABadMirrorWithoutIt) {
  // Sealed by hand, because the tool refuses to seal a mirror with a fragment. The text is the
  // 12-byte nonce followed by the cipher's output, in base64url.
  auto cipher = aead(build::kEndpointLabel);
  ASSERT_TRUE(cipher) << cipher.error().message();
  const std::string nonce = "0123456789ab";
  const std::string plaintext =
      R"({"host":"h","login":1,"game":2,"mirrors":["http://u:p@m/#x","https://m"]})";
  const std::string text = EncodeBase64Url(nonce + cipher->seal(nonce, plaintext).value());

  const Outcome opened = runSeal({"--open", text});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, R"({"host":"h","login":1,"game":2,"api":"","mirrors":["https://m"]})"
                        "\n");
  // The bad mirror also carries u:p@ over plain http, yet the fault named is the fragment, and the
  // address is printed without the credentials.
  EXPECT_EQ(opened.err,
            "qor-seal: warning: endpoint: mirror \"http://m/#x\": left out: it has a query or a "
            "fragment\n");
}

TEST(QorSeal, RefusesRecordsAndTextsThatWouldNotOpen) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Empty args mean sealing `input`. In "QQ==" the first "=" stands at byte 2, the position
  // reported. Forty "A" characters decode to 30 bytes, enough to pass the length check, so that
  // text fails as invalid and not as too short.
  const Case cases[] = {
      {{}, R"({"host":"","login":1,"game":2})", "qor-seal: endpoint: host is empty\n"},
      {{}, R"({"host":"h","login":65536,"game":0})", "qor-seal: endpoint: invalid port 65536\n"},
      {{},
       R"({"host":"h","login":"1","game":2})",
       "qor-seal: stdin: json: \"login\" must be an integer\n"},
      {{}, "[]", "qor-seal: stdin: json: cannot decode array into an endpoint record\n"},
      {{},
       R"({"host":"h","login":1,"game":2,"mirrors":["https://m","http://h/#x"]})",
       "qor-seal: endpoint: invalid mirror \"http://h/#x\": it has a query or a fragment\n"},
      {{},
       R"({"host":"h","login":1,"game":2,"mirrors":["http://user:secret@m"]})",
       "qor-seal: endpoint: invalid mirror \"http://m\": it carries credentials over plain "
       "http://\n"},
      {{"--open", "QQ=="}, "", "qor-seal: endpoint: illegal base64 data at input byte 2\n"},
      {{"--open", ""}, "", "qor-seal: endpoint: blob too short\n"},
      {{"--open", std::string(40, 'A')}, "", "qor-seal: endpoint: invalid blob\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = runSeal(c.args, c.input);
    EXPECT_EQ(run.exitCode, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(QorSeal, BadUsageExitsWithTwo) {
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"extra"},
      {"--open"},
      {"--label"},
      {"--label", "short"},
      {"--label", "a-label-of-25-bytes-long!"},
      {"--open", "x", "--open", "y"},
      {"--label", kOtherLabel, "--label", kOtherLabel},
  };
  for (const auto& args : cases) {
    // The record is valid, so only the arguments can cause the failure.
    const Outcome run = runSeal(args, R"({"host":"h","login":1,"game":2})");
    EXPECT_EQ(run.exitCode, 2) << *args.begin();
    EXPECT_EQ(run.out, "");
    // The newline before "usage" means that other output, such as the error, must come first.
    EXPECT_NE(run.err.find("\nusage: qor-seal "), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace qor::endpoint
