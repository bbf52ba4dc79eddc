#include "endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "endpoint/aead.h"
#include "endpoint/base64url.h"
#include "endpoint/json.h"
#include "endpoint/load.h"
#include "endpoint/sealed.h"
#include "qor/build_settings.h"
#include "support/temp_dir.h"

namespace qor::endpoint {
namespace {

using testing::TempDir;
using testing::writeBytes;

constexpr std::string_view kOtherLabel = "another-label-of-24-byte";
static_assert(kOtherLabel.size() == 24);

const Endpoint kRecord{.Host = "game.example.net",
                       .LoginPort = 7000,
                       .GamePort = 7100,
                       .APIBase = "https://api.example"};

// Nonce and AES-256-GCM output of any plaintext, as raw bytes, under the build's label.
std::string sealRawBytes(std::string_view plaintext,
                         std::string_view label = build::kEndpointLabel) {
  auto cipher = aead(label);
  EXPECT_TRUE(cipher) << cipher.error().message();
  const std::string nonce = "0123456789ab";
  return nonce + cipher->seal(nonce, plaintext).value();
}

std::string sealRaw(std::string_view plaintext) { return EncodeBase64Url(sealRawBytes(plaintext)); }

std::string errorText(const Result<Endpoint>& result) {
  return result ? "ok: " + EncodeJson(*result) : result.error().message();
}

TEST(Base64Url, RoundTripsEveryLengthAndTheWholeAlphabet) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  for (std::size_t length = 0; length <= 6; ++length) {
    const std::string bytes = allBytes.substr(250, length);
    EXPECT_EQ(DecodeBase64Url(EncodeBase64Url(bytes)).value(), bytes) << length;
  }
  const std::string text = EncodeBase64Url(allBytes);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
  EXPECT_NE(text.find('-'), std::string::npos);
  EXPECT_NE(text.find('_'), std::string::npos);
  EXPECT_EQ(DecodeBase64Url(text).value(), allBytes);
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
}

TEST(Base64Url, RefusesPaddingForeignBytesAndImpossibleLengths) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"QQ==", "illegal base64 data at input byte 2"},
      {"QUI=", "illegal base64 data at input byte 3"},
      {"QUJD=", "illegal base64 data at input byte 4"},
      {"ab+c", "illegal base64 data at input byte 2"},
      {"ab/c", "illegal base64 data at input byte 2"},
      {"abc d", "illegal base64 data at input byte 3"},
      {"abcd\n", "illegal base64 data at input byte 4"},
      {std::string("ab\0d", 4), "illegal base64 data at input byte 2"},
      {"Q\xc3\xa9", "illegal base64 data at input byte 1"},
      {"A", "illegal base64 data at input byte 0"},
      {"AAAAA", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeBase64Url(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
  }
}

TEST(DecodeJson, ReadsKnownKeysAndLeavesMissingOnesEmpty) {
  struct Case {
    std::string json;
    Endpoint record;
  };
  const Case cases[] = {
      {R"({"host":"h","login":1,"game":2,"api":"http://a/"})", {"h", 1, 2, "http://a/"}},
      {"{}", {}},
      {"null", {}},
      {R"({"host":"h","extra":[1,{"x":null}],"Login":5})", {"h", 0, 0, ""}},
      {R"({"host":null,"login":null})", {}},
      {R"({"login":-3,"game":9223372036854775807})", {"", -3, 9223372036854775807, ""}},
      {R"({"host":"::1","host":"2001:db8::1"})", {"2001:db8::1", 0, 0, ""}},
      {" {\"api\":\"caf\\u00e9\"}\n", {"", 0, 0, "café"}},
      {R"({"host":"h","mirrors":["http://m1/","https://m2"]})",
       {"h", 0, 0, "", {"http://m1/", "https://m2"}}},
      {R"({"mirrors":[]})", {}},
      {R"({"mirrors":null})", {}},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeJson(c.json);
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.record) << c.json;
  }
}

TEST(DecodeJson, NamesTheFieldOrTheSyntaxError) {
  struct Case {
    std::string json;
    std::string error;  // a prefix for nlohmann's own parse errors
  };
  const Case cases[] = {
      {R"({"login":"15000"})", R"(json: "login" must be an integer)"},
      {R"({"game":1.5})", R"(json: "game" must be an integer)"},
      {R"({"game":1e3})", R"(json: "game" must be an integer)"},
      {R"({"login":true})", R"(json: "login" must be an integer)"},
      {R"({"login":9223372036854775808})", R"(json: "login" is out of range)"},
      {R"({"host":7})", R"(json: "host" must be a string)"},
      {R"({"api":["x"]})", R"(json: "api" must be a string)"},
      {R"({"mirrors":"http://m"})", R"(json: "mirrors" must be a list of strings)"},
      {R"({"mirrors":["http://m",7]})", R"(json: "mirrors" must be a list of strings)"},
      {"[]", "json: cannot decode array into an endpoint record"},
      {"\"host\"", "json: cannot decode string into an endpoint record"},
      {"15000", "json: cannot decode number into an endpoint record"},
      {"", "json: parse error at line 1, column 1: "},
      {"{", "json: parse error at line 1, column 2: "},
      {R"({"host":"h"} {})", "json: parse error at line 1, column 14: "},
      {"{\"host\":\"\xff\"}", "json: parse error at line 1, column 10: "},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeJson(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_TRUE(decoded.error().message().starts_with(c.error))
        << c.json << ": " << decoded.error().message();
  }
}

TEST(EncodeJson, WritesTheFourKeysInOrder) {
  EXPECT_EQ(EncodeJson(kRecord),
            R"({"host":"game.example.net","login":7000,"game":7100,"api":"https://api.example"})");
  EXPECT_EQ(DecodeJson(EncodeJson(kRecord)).value(), kRecord);
  Endpoint mirrored = kRecord;
  mirrored.Mirrors = {"https://cdn1.example", "http://cdn2.example/v"};
  EXPECT_EQ(EncodeJson(mirrored),
            R"({"host":"game.example.net","login":7000,"game":7100,"api":"https://api.example",)"
            R"("mirrors":["https://cdn1.example","http://cdn2.example/v"]})");
  EXPECT_EQ(DecodeJson(EncodeJson(mirrored)).value(), mirrored);
}

TEST(Normalize, EnforcesTheInvariants) {
  struct Case {
    Endpoint in;
    std::string want;  // the normalised record's JSON, or the error
  };
  const Case cases[] = {
      {{"h", 1, 65535, "http://a"}, R"(ok: {"host":"h","login":1,"game":65535,"api":"http://a"})"},
      {{"h", 1, 2, "http://a//"}, R"(ok: {"host":"h","login":1,"game":2,"api":"http://a"})"},
      {{"h", 1, 2, "/"}, R"(ok: {"host":"h","login":1,"game":2,"api":""})"},
      {{"h", 1, 2, ""}, R"(ok: {"host":"h","login":1,"game":2,"api":""})"},
      {{"h", 1, 2, "http://a/x/"}, R"(ok: {"host":"h","login":1,"game":2,"api":"http://a/x"})"},
      {{" fe80::1 ", 1, 2, ""}, R"(ok: {"host":" fe80::1 ","login":1,"game":2,"api":""})"},
      {{"", 0, 0, ""}, "endpoint: host is empty"},
      {{"h", 0, 1, ""}, "endpoint: invalid port 0"},
      {{"h", 1, 0, ""}, "endpoint: invalid port 0"},
      {{"h", 65536, 0, ""}, "endpoint: invalid port 65536"},
      {{"h", -1, 1, ""}, "endpoint: invalid port -1"},
      {{"h", 1, 70000, ""}, "endpoint: invalid port 70000"},
      {{"h", 1, 2, "", {"http://m/", "https://n//"}},
       R"(ok: {"host":"h","login":1,"game":2,"api":"","mirrors":["http://m","https://n"]})"},
      {{"h", 1, 2, "", {"https://u:p@m:8443/v", "https://token@m"}},
       R"(ok: {"host":"h","login":1,"game":2,"api":"","mirrors":["https://u:p@m:8443/v","https://token@m"]})"},
      {{"h", 1, 2, "", {"ftp://m"}},
       R"(endpoint: invalid mirror "ftp://m": it is not an http:// or https:// URL)"},
      {{"h", 1, 2, "", {"file:///etc"}},
       R"(endpoint: invalid mirror "file:///etc": it is not an http:// or https:// URL)"},
      {{"h", 1, 2, "", {"http:///"}},
       R"(endpoint: invalid mirror "http:": it is not an http:// or https:// URL)"},
      {{"h", 1, 2, "", {""}},
       R"(endpoint: invalid mirror "": it is not an http:// or https:// URL)"},
      {{"h", 1, 2, "", {"http://m" + std::string(2048, 'x')}},
       R"(endpoint: invalid mirror "http://m)" + std::string(2048, 'x') +
           "\": it is longer than 2048 bytes"},
      {{"h", 1, 2, "", {"http://h/#x"}},
       R"(endpoint: invalid mirror "http://h/#x": it has a query or a fragment)"},
      {{"h", 1, 2, "", {"https://h/files?v=2"}},
       R"(endpoint: invalid mirror "https://h/files?v=2": it has a query or a fragment)"},
      {{"h", 1, 2, "", {"http://h#"}},
       R"(endpoint: invalid mirror "http://h#": it has a query or a fragment)"},
      {{"h", 1, 2, "", {"http://user:secret@h/v"}},
       R"(endpoint: invalid mirror "http://h/v": it carries credentials over plain http://)"},
      {{"h", 1, 2, "", {"http://user@h"}},
       R"(endpoint: invalid mirror "http://h": it carries credentials over plain http://)"},
      {{"h", 1, 2, "", {"http:///files"}},
       R"(endpoint: invalid mirror "http:///files": it has no host)"},
      {{"h", 1, 2, "", {"https://u:p@:443"}},
       R"(endpoint: invalid mirror "https://:443": it has no host)"},
      {{"h", 1, 2, "", {"http://h/a b"}},
       R"(endpoint: invalid mirror "http://h/a b": it holds a blank or a control character)"},
      {{"h", 1, 2, "", {"http://h/\n"}},
       R"(endpoint: invalid mirror "http://h/\n": it holds a blank or a control character)"},
      {{"h", 1, 2, "", std::vector<std::string>(17, "http://m")}, "endpoint: more than 16 mirrors"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.in.normalize()), c.want) << EncodeJson(c.in);
}

TEST(Aead, RefusesLabelsThatAreNot24AsciiBytes) {
  for (std::string_view label : {"", "23-bytes-label-too-shor", "a-label-of-25-bytes-long!",
                                 "label-with-\xc3\xa9-is-24-byt"}) {
    auto cipher = aead(label);
    ASSERT_FALSE(cipher) << label;
    EXPECT_EQ(cipher.error().message(), "endpoint: label must be 24 printable ASCII bytes");
  }
}

TEST(Aead, SealsWithTagAndRefusesAlteredInput) {
  auto cipher = aead(build::kEndpointLabel);
  ASSERT_TRUE(cipher);
  const std::string nonce(Aead::kNonceSize, 'n');
  const std::string sealed = cipher->seal(nonce, "plain").value();
  ASSERT_EQ(sealed.size(), 5 + Aead::kTagSize);
  EXPECT_EQ(cipher->open(nonce, sealed).value(), "plain");
  EXPECT_EQ(cipher->open(nonce, cipher->seal(nonce, "").value()).value(), "");

  std::string otherNonce = nonce;
  otherNonce[0] = 'm';
  EXPECT_TRUE(is(cipher->open(otherNonce, sealed).error(), kAuthFailed));
  EXPECT_TRUE(is(cipher->open(nonce, sealed.substr(1)).error(), kAuthFailed));
  EXPECT_TRUE(is(cipher->open(nonce, "").error(), kAuthFailed));
}

TEST(Open, ReportsEveryWayASealedTextFails) {
  std::string padded = EncodeBase64Url(sealRawBytes("{\"host\":\"h\",\"login\":1,\"game\":2}"));
  ASSERT_NE(padded.size() % 4, 0u);
  const std::size_t firstPad = padded.size();
  padded.append(4 - padded.size() % 4, '=');

  struct Case {
    std::string name;
    std::string sealed;
    std::string want;
  };
  const Case cases[] = {
      {"padded", padded, "endpoint: illegal base64 data at input byte " + std::to_string(firstPad)},
      {"standard alphabet", "ab+/", "endpoint: illegal base64 data at input byte 2"},
      {"impossible length", "AAAAA", "endpoint: illegal base64 data at input byte 4"},
      {"empty", "", "endpoint: blob too short"},
      {"11 bytes", EncodeBase64Url(std::string(11, 'x')), "endpoint: blob too short"},
      {"only a nonce", EncodeBase64Url(std::string(12, 'x')), "endpoint: invalid blob"},
      {"short tag", EncodeBase64Url(std::string(12 + 15, 'x')), "endpoint: invalid blob"},
      {"forged", EncodeBase64Url(std::string(12 + 16 + 20, 'x')), "endpoint: invalid blob"},
      {"array plaintext", sealRaw("[1]"),
       "endpoint: json: cannot decode array into an endpoint record"},
      {"string port", sealRaw(R"({"host":"h","login":"1","game":2})"),
       R"(endpoint: json: "login" must be an integer)"},
      {"null plaintext", sealRaw("null"), "endpoint: host is empty"},
      {"port 0", sealRaw(R"({"host":"h","login":0,"game":2})"), "endpoint: invalid port 0"},
      {"login first", sealRaw(R"({"host":"h","login":65536,"game":0})"),
       "endpoint: invalid port 65536"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(Open(c.sealed)), c.want) << c.name;

  auto notJson = Open(sealRaw("not json"));
  ASSERT_FALSE(notJson);
  EXPECT_EQ(notJson.error().message(), "endpoint: " + DecodeJson("not json").error().message());
}

TEST(Open, RefusesAWrongLabelAndAnyFlippedByte) {
  const std::string blob = sealRawBytes(EncodeJson(kRecord));
  ASSERT_EQ(Open(EncodeBase64Url(blob)).value(), kRecord);
  EXPECT_EQ(errorText(Open(EncodeBase64Url(blob), kOtherLabel)), "endpoint: invalid blob");

  // First and last nonce bytes, the ciphertext, and the first and last tag bytes.
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() / 2,
                         blob.size() - 16, blob.size() - 1}) {
    std::string altered = blob;
    altered[at] = static_cast<char>(altered[at] ^ 0x01);
    EXPECT_EQ(errorText(Open(EncodeBase64Url(altered))), "endpoint: invalid blob") << at;
  }
}

TEST(Seal, RoundTripsANormalisedRecordUnderFreshNonces) {
  Endpoint record = kRecord;
  record.APIBase += "//";
  const std::string first = Seal(record, build::kEndpointLabel).value();
  const std::string second = Seal(record, build::kEndpointLabel).value();
  EXPECT_NE(first, second);
  EXPECT_NE(DecodeBase64Url(first)->substr(0, 12), DecodeBase64Url(second)->substr(0, 12));
  EXPECT_EQ(Open(first).value(), kRecord);
  EXPECT_EQ(Open(second).value(), kRecord);

  const std::string other = Seal(kRecord, kOtherLabel).value();
  EXPECT_EQ(Open(other, kOtherLabel).value(), kRecord);
  EXPECT_EQ(errorText(Open(other)), "endpoint: invalid blob");
}

TEST(Seal, CarriesTheMirrors) {
  Endpoint record = kRecord;
  record.Mirrors = {"https://cdn1.example/", "http://cdn2.example"};
  Endpoint expected = record;
  expected.Mirrors[0].pop_back();
  EXPECT_EQ(Open(Seal(record, build::kEndpointLabel).value()).value(), expected);
  record.Mirrors.push_back("gopher://x");
  EXPECT_EQ(Seal(record, build::kEndpointLabel).error().message(),
            R"(endpoint: invalid mirror "gopher://x": it is not an http:// or https:// URL)");
}

// A record sealed before a mirror's fault was refused, or written by hand, still opens: the bad
// mirror is left out with one line that names it without its credentials, and the rest serves.
TEST(Open, LeavesOutABadMirrorAndKeepsTheRest) {
  const std::string plaintext =
      R"({"host":"h","login":1,"game":2,"api":"https://api.example","mirrors":)"
      R"(["http://h/#x","https://cdn.example/","http://user:secret@cdn2.example/v","ftp://m"]})";
  std::vector<Error> leftOut;
  auto opened = Open(sealRaw(plaintext), &leftOut);
  ASSERT_TRUE(opened) << opened.error().message();
  const Endpoint want{.Host = "h",
                      .LoginPort = 1,
                      .GamePort = 2,
                      .APIBase = "https://api.example",
                      .Mirrors = {"https://cdn.example"}};
  EXPECT_EQ(*opened, want);
  std::vector<std::string> lines;
  for (const Error& err : leftOut) lines.push_back(err.message());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(endpoint: mirror "http://h/#x": left out: it has a query or a fragment)",
                       R"(endpoint: mirror "http://cdn2.example/v": left out: it carries )"
                       R"(credentials over plain http://)",
                       R"(endpoint: mirror "ftp://m": left out: it is not an http:// or )"
                       R"(https:// URL)"}));
  // Without a place for the lines the mirror is left out all the same.
  EXPECT_EQ(Open(sealRaw(plaintext)).value(), want);
}

TEST(WithoutCredentials, TakesOutWhatPrecedesTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/v", "http://h/v"}, {"https://u:p@h:8443/v@w", "https://h:8443/v@w"},
      {"http://a@b@h", "http://h"}, {"http://u@h?x@y", "http://h?x@y"},
      {"ftp://u:p@h", "h"},         {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(withoutCredentials(url), want) << url;
}

TEST(Seal, RefusesARecordThatWouldNotOpen) {
  EXPECT_EQ(Seal(Endpoint{}, build::kEndpointLabel).error().message(), "endpoint: host is empty");
  EXPECT_EQ(Seal({"h", 1, 65536, ""}, build::kEndpointLabel).error().message(),
            "endpoint: invalid port 65536");
  EXPECT_EQ(Seal(kRecord, "short").error().message(),
            "endpoint: label must be 24 printable ASCII bytes");
}

TEST(DefaultEndpoint, IsTheLoopbackDevelopmentRecord) {
  const Endpoint want{"127.0.0.1", 15000, 15100, "http://127.0.0.1:15200"};
  EXPECT_EQ(DefaultEndpoint(), want);
}

class LoadTest : public ::testing::Test {
 protected:
  std::string devFile() const { return dir_.file("QorLauncher.dev.json"); }
  void writeDevFile(const std::string& content) const { writeBytes(devFile(), content); }

  TempDir dir_;
};

TEST_F(LoadTest, DevelopmentFileRecords) {
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {R"({"host":"10.0.0.2","login":1,"game":65535,"api":"http://10.0.0.2:8080//"})",
       R"(ok: {"host":"10.0.0.2","login":1,"game":65535,"api":"http://10.0.0.2:8080"})"},
      {R"({"host":"::1","login":15000,"game":15100,"api":"","note":"dev"})",
       R"(ok: {"host":"::1","login":15000,"game":15100,"api":""})"},
      {"{}", "endpoint: host is empty"},
      {"null", "endpoint: host is empty"},
      {R"({"host":"h","login":0,"game":15100})", "endpoint: invalid port 0"},
      {R"({"host":"h","login":65536,"game":0})", "endpoint: invalid port 65536"},
      {R"({"host":"h","login":15000})", "endpoint: invalid port 0"},
      {R"({"host":"h","login":"15000","game":15100})",
       devFile() + R"(: json: "login" must be an integer)"},
      {"[]", devFile() + ": json: cannot decode array into an endpoint record"},
      {R"({"host":"h","login":1,"game":2,"mirrors":["http://h/#x","http://m/"]})",
       R"(ok: {"host":"h","login":1,"game":2,"api":"","mirrors":["http://m"]})"},
      {R"({"host":"h","login":1,"game":2,"mirrors":["http://u:p@m"]})",
       R"(ok: {"host":"h","login":1,"game":2,"api":""})"},
  };
  for (const Case& c : cases) {
    writeDevFile(c.content);
    EXPECT_EQ(errorText(Load("", devFile())), c.want) << c.content;
  }
}

TEST_F(LoadTest, NamesEachMirrorLeftOut) {
  writeDevFile(R"({"host":"h","login":1,"game":2,"mirrors":["http://m","http://u:p@m/x"]})");
  std::vector<Error> leftOut;
  EXPECT_EQ(Load("", devFile(), &leftOut)->Mirrors, std::vector<std::string>{"http://m"});
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(
      leftOut[0].message(),
      R"(endpoint: mirror "http://m/x": left out: it carries credentials over plain http://)");

  const std::string sealed =
      sealRaw(R"({"host":"h","login":1,"game":2,"mirrors":["https://m?a"]})");
  leftOut.clear();
  EXPECT_EQ(Load(sealed, devFile(), &leftOut)->Mirrors, std::vector<std::string>{});
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(leftOut[0].message(),
            R"(endpoint: mirror "https://m?a": left out: it has a query or a fragment)");
}

TEST_F(LoadTest, EmptyDevelopmentFileIsAJsonErrorWithItsPath) {
  writeDevFile("");
  auto loaded = Load("", devFile());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), devFile() + ": " + DecodeJson("").error().message());
  EXPECT_TRUE(loaded.error().message().starts_with(devFile() + ": json: parse error"));
}

TEST_F(LoadTest, MissingFileYieldsTheDefaultRecordAndOtherReadErrorsPassThrough) {
  EXPECT_EQ(Load("", devFile()).value(), DefaultEndpoint());
  EXPECT_EQ(Load("", dir_.file("no-such-folder/QorLauncher.dev.json")).value(), DefaultEndpoint());

  std::filesystem::create_directory(devFile());
  auto unreadable = Load("", devFile());
  ASSERT_FALSE(unreadable);
  // Word for word what reading the folder says: "read <path>: Is a directory" on Linux, a refused
  // open on Windows.
  EXPECT_EQ(unreadable.error().message(), readFile(devFile()).error().message());
  EXPECT_TRUE(unreadable.error().message().find(devFile() + ": ") != std::string::npos);
  EXPECT_FALSE(is(unreadable.error(), kNotExist));
}

TEST_F(LoadTest, ASealedTextAloneDecides) {
  writeDevFile(R"({"host":"dev.local","login":1,"game":2,"api":""})");
  const std::string sealed = Seal(kRecord, build::kEndpointLabel).value();
  EXPECT_EQ(Load(sealed, devFile()).value(), kRecord);

  // A sealed text that fails to open is not rescued by the development file or the default.
  std::string altered = sealed;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(errorText(Load(altered, devFile())), "endpoint: invalid blob");
  EXPECT_EQ(errorText(Load(sealed + "=", devFile())),
            "endpoint: illegal base64 data at input byte " + std::to_string(sealed.size()));
  EXPECT_EQ(errorText(Load(EncodeBase64Url("short"), dir_.file("missing.json"))),
            "endpoint: blob too short");
}

}  // namespace
}  // namespace qor::endpoint
