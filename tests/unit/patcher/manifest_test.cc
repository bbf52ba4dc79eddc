/*
 * Covers the manifest from its JSON text to the copy kept on disk. decodeManifest and
 * encodeManifest turn text into a Manifest and back, FetchManifest gets the text from a local test
 * server, with an entity tag and optionally a signature, and storeCached and loadCached keep the
 * result in a file. Decoding is all or nothing: one member of the wrong type refuses the whole
 * text. The cache uses the same decoding, and a record it cannot decode loads as an empty one
 * instead of giving an error.
 */
#include "patcher/manifest.h"

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "patcher/errors.h"
#include "patcher/signature.h"
#include "support/loop_http_server.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::PatchServer;
using testing::TempDir;

// Decoding stops at the end of the first JSON value, so what follows it is not looked at. This
// differs from the index file, where trailing text empties the result and member names must match
// in case.
TEST(DecodeManifest, ReadsTheFirstValueWithCaseInsensitiveNames) {
  auto manifest = decodeManifest(
      R"({"Version":"2.1","FILES":[{"Path":"a.pak","SIZE":3,"sha256":"ab","keep":true,"x":1},)"
      R"({"path":"b.pak","size":0,"sha256":"cd"}],"unknown":{}} trailing garbage)");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "2.1");
  ASSERT_EQ(manifest->Files.size(), 2u);
  EXPECT_EQ(manifest->Files[0].Path, "a.pak");
  EXPECT_EQ(manifest->Files[0].Size, 3);
  EXPECT_TRUE(manifest->Files[0].Keep);
  // The second file has no keep member, so this also checks the default.
  EXPECT_FALSE(manifest->Files[1].Keep);
}

// A single bad member refuses the manifest as a whole; no file is skipped. Release, when present,
// must be a whole number from 1 to INT64_MAX, so 0, -3 and 18446744073709551615 all fail. An empty
// text is refused, although null is accepted.
TEST(DecodeManifest, RefusesWrongShapes) {
  const char* bad[] = {R"({"files":[{"path":"a","size":"3"}]})",
                       R"({"files":[{"path":"a","size":1.5}]})",
                       R"({"files":[{"path":"a","size":9223372036854775808}]})",
                       R"({"files":[{"path":{"a":1}}]})",
                       R"({"files":[{"keep":"yes"}]})",
                       R"({"files":[7]})",
                       R"({"files":{}})",
                       "[]",
                       "17",
                       R"({"version":1})",
                       R"({"release":0})",
                       R"({"release":-3})",
                       R"({"release":"7"})",
                       R"({"release":2.5})",
                       R"({"release":18446744073709551615})",
                       R"({"expires":1765000000})",
                       R"({"files":[{"path":"a"})",
                       "{",
                       ""};
  for (const char* text : bad) EXPECT_FALSE(decodeManifest(text)) << text;
  EXPECT_TRUE(decodeManifest("null")) << "JSON null is an empty manifest";
}

// Duplicates are matched without regard to case, and the later one replaces the earlier. The
// second file list therefore takes the place of the first instead of adding to it, and "gone.pak"
// does not appear. Members nested in an unknown member, such as the size inside "meta", do not
// reach the file around them.
TEST(DecodeManifest, SkipsUnknownMembersAndKeepsTheLastOfDuplicates) {
  auto manifest = decodeManifest(
      R"({"extra":{"files":[{"path":"not this"}],"x":[[{}]]},"version":"1","VERSION":"2",)"
      R"("files":[{"path":"gone.pak"}],)"
      R"("Files":[null,{"path":"a.pak","meta":{"size":"nested"},"size":9223372036854775807,)"
      R"("sha256":null,"SHA256":"ab","path":"b.pak","keep":null}]})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->Version, "2");
  ASSERT_EQ(manifest->Files.size(), 2u);
  EXPECT_EQ(manifest->Files[0].Path, "") << "a null entry is an empty file";
  EXPECT_EQ(manifest->Files[1].Path, "b.pak");
  EXPECT_EQ(manifest->Files[1].Size, INT64_MAX);
  // The null came first and the digest after it, so the digest stands.
  EXPECT_EQ(manifest->Files[1].SHA256, "ab");
  // A null keep reads as false and is not refused as a wrong type, unlike the "yes" in the test
  // above.
  EXPECT_FALSE(manifest->Files[1].Keep);
}

// Equal results and equal refusals.
void expectSameDecoding(const Result<Manifest>& a, const Result<Manifest>& b,
                        const std::string& name) {
  // ASSERT leaves only this helper, so after a mismatch the caller's loop still goes on to its
  // next case.
  ASSERT_EQ(bool(a), bool(b)) << name;
  if (!a) {
    EXPECT_EQ(a.error().message(), b.error().message()) << name;
    return;
  }
  EXPECT_EQ(a->Version, b->Version) << name;
  EXPECT_EQ(a->Release, b->Release) << name;
  EXPECT_EQ(a->Expires, b->Expires) << name;
  // The loop below indexes both lists by the length of the first, so the lengths must be equal
  // before it starts.
  ASSERT_EQ(a->Files.size(), b->Files.size()) << name;
  for (std::size_t i = 0; i < a->Files.size(); ++i) {
    EXPECT_EQ(a->Files[i].Path, b->Files[i].Path) << name;
    EXPECT_EQ(a->Files[i].Size, b->Files[i].Size) << name;
    EXPECT_EQ(a->Files[i].SHA256, b->Files[i].SHA256) << name;
    EXPECT_EQ(a->Files[i].Keep, b->Files[i].Keep) << name;
  }
}

// Text in the exact form encodeManifest writes is read without the general parser. "Version"
// for "version" is the same manifest, and leaves every byte where it was, but only the general
// parser takes it: each case is read both ways and must come out the same, refusals included.
TEST(DecodeManifest, TheWrittenFormDecodesAsTheGeneralParserDecodesIt) {
  // Both path and size are raw JSON text. The rest lands inside the file entry, right after the
  // digest, so it has to bring its own leading comma, as in ,"keep":false.
  auto manifest = [](std::string_view path, std::string_view size, std::string_view rest = "") {
    return R"({"version":"7","files":[{"path":")" + std::string(path) + R"(","size":)" +
           std::string(size) + R"(,"sha256":"ab")" + std::string(rest) + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
  };
  // A size of -5 decodes, so the range of sizes is not judged here beyond fitting 64 signed bits,
  // while a release of 0 or -1 is refused. The cut at 40 characters falls inside the member name
  // "size", just after its z. Unknown members and trailing text are accepted by both ways of
  // reading.
  const Case cases[] = {
      {"no files", R"({"version":"7","files":[]})", true},
      {"two files, one kept",
       R"({"version":"7","files":[{"path":"a","size":1,"sha256":"x"},)"
       R"({"path":"b","size":2,"sha256":"y","keep":true}]})",
       true},
      {"kept explicitly false", manifest("a", "1", R"(,"keep":false)"), true},
      {"an unknown member", manifest("a", "1", R"(,"mode":7)"), true},
      {"trailing text after the value", manifest("a", "1") + " and more {", true},
      {"short escapes", manifest(R"(q\"u\\o\/te\b\f\n\r\t)", "1"), true},
      {"unicode escape", manifest(R"(\u00e9)", "1"), true},
      {"lone surrogate", manifest(R"(\udc00)", "1"), false},
      {"UTF-8", manifest("ma\xC3\xA7\xC3\xA3/\xF0\x9F\x98\x80", "1"), true},
      {"invalid UTF-8", manifest("abc\xE0\x80\x80", "1"), false},
      {"raw control character", manifest("a\tb", "1"), false},
      {"negative size", manifest("a", "-5"), true},
      {"negative zero", manifest("a", "-0"), true},
      {"largest size", manifest("a", "9223372036854775807"), true},
      {"size out of range", manifest("a", "9223372036854775808"), false},
      {"fractional size", manifest("a", "2.5"), false},
      {"leading zero", manifest("a", "007"), false},
      {"cut off", manifest("a", "1").substr(0, 40), false},
      {"version of the wrong type", R"({"version":7,"files":[]})", false},
      {"a release number", R"({"version":"7","files":[],"release":12})", true},
      {"a release and an expiry",
       R"({"version":"7","files":[],"release":12,"expires":"2027-01-01T00:00:00Z"})", true},
      {"an expiry alone", R"({"version":"7","files":[],"expires":"2027-01-01T00:00:00Z"})", true},
      {"release zero", R"({"version":"7","files":[],"release":0})", false},
      {"negative release", R"({"version":"7","files":[],"release":-1})", false},
      {"release out of range", R"({"version":"7","files":[],"release":9223372036854775808})",
       false},
      {"expiry of the wrong type", R"({"version":"7","files":[],"expires":5})", false},
  };
  for (const Case& c : cases) {
    const auto written = decodeManifest(c.text);
    EXPECT_EQ(bool(written), c.decodes) << c.name;
    // Guards the edit below: offset 0 is the brace, 1 the quote and 2 the v. A case that began
    // otherwise would have some other byte overwritten, and the comparison would no longer be
    // between equal manifests.
    ASSERT_EQ(c.text.substr(0, 10), R"({"version")") << c.name;
    std::string general = c.text;
    general[2] = 'V';
    expectSameDecoding(written, decodeManifest(general), c.name);
  }
  // Agreement between the two ways does not show that either is right, so one path with every
  // short escape is compared with its expected characters.
  auto escaped = decodeManifest(manifest(R"(q\"u\\o\/te\b\f\n\r\t)", "1"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Files[0].Path, "q\"u\\o/te\b\f\n\r\t");
}

// Optional members are written only when they say something: keep when it is true, release and
// expires once they are set. They follow the file list, release before expires. The expected
// strings are compared byte for byte, so a changed order or an added space fails here.
TEST(EncodeManifest, CompactWithKeepOnlyWhenTrue) {
  Manifest manifest{"1", {{"a.pak", 1, "aa", false}, {"cfg.ini", 2, "bb", true}}};
  EXPECT_EQ(encodeManifest(manifest),
            R"({"version":"1","files":[{"path":"a.pak","size":1,"sha256":"aa"},)"
            R"({"path":"cfg.ini","size":2,"sha256":"bb","keep":true}]})");
  EXPECT_EQ(decodeManifest(encodeManifest(manifest))->Files[1].Keep, true);

  manifest.Files.clear();
  manifest.Release = 1765829100;
  EXPECT_EQ(encodeManifest(manifest), R"({"version":"1","files":[],"release":1765829100})");
  manifest.Expires = "2027-01-01T00:00:00Z";
  const std::string both = encodeManifest(manifest);
  EXPECT_EQ(both,
            R"({"version":"1","files":[],"release":1765829100,"expires":"2027-01-01T00:00:00Z"})");
  auto decoded = decodeManifest(both);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Release, 1765829100);
  EXPECT_EQ(decoded->Expires, "2027-01-01T00:00:00Z");
}

// The tag is passed around with its quotes, exactly as the server sends it, and goes back
// unchanged in If-None-Match. An empty tag argument makes the request unconditional.
TEST(FetchManifest, AnswersAndEntityTags) {
  PatchServer server;
  server.publish("7", {{"a.pak", "abc"}});
  HttpClient http;

  auto full = FetchManifest({}, http, server.url(), "");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->notModified);
  EXPECT_EQ(full->etag, "\"7\"");
  EXPECT_EQ(full->manifest.Version, "7");

  auto same = FetchManifest({}, http, server.url(), "\"7\"");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notModified);
  EXPECT_EQ(same->etag, "\"7\"");
  // A "not modified" answer brings no manifest, so the files have to come from a copy the caller
  // already holds.
  EXPECT_TRUE(same->manifest.Files.empty());

  // The server now gives no tag. The result must then have an empty one and not repeat the tag
  // that was sent, or a later request would name a version that this answer never confirmed.
  server.setETag("");
  auto untagged = FetchManifest({}, http, server.url(), "\"7\"");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->etag, "");
  // Requests are listed in the order they were made: 0 is the unconditional fetch, 1 the one that
  // carried the tag.
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].ifNoneMatch, "");
  EXPECT_EQ(requests[1].ifNoneMatch, "\"7\"");

  server.setManifestStatus(503);
  auto busy = FetchManifest({}, http, server.url(), "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "manifest: 503 Service Unavailable");
}

// Loading never reports an error: a missing file and a damaged one both give an empty record.
// storeCached also has to create the userdata folder, which does not exist yet.
TEST(ManifestCache, StoresAndLoadsTheRecord) {
  TempDir dir;
  const std::string path = dir.file("userdata/patch-manifest.json");
  EXPECT_EQ(loadCached(path).ETag, "") << "missing";
  // Signature and Signed stay empty here, so the manifest is written as a nested object. The
  // signed form is tested further down.
  Cached cached{"\"abc\"", Manifest{"3", {{"a.pak", 1, "aa", false}}}};
  ASSERT_TRUE(storeCached(path, cached));
  EXPECT_EQ(
      testing::readBytes(path),
      R"({"etag":"\"abc\"","manifest":{"version":"3","files":[{"path":"a.pak","size":1,"sha256":"aa"}]}})");
  Cached loaded = loadCached(path);
  EXPECT_EQ(loaded.ETag, "\"abc\"");
  EXPECT_EQ(loaded.manifest.Files.size(), 1u);

  struct Case {
    const char* name;
    const char* text;
  };
  // The tag has to go together with the manifest. If it were kept alone, the next fetch could be
  // answered "not modified" with no manifest on disk to fall back on. In the truncated record the
  // tag is complete, and it is dropped all the same.
  const Case undecodable[] = {
      {"files of the wrong type", R"({"etag":"\"abc\"","manifest":{"files":"nope"}})"},
      {"a tag of the wrong type", R"({"etag":5,"manifest":{"version":"3"}})"},
      {"a manifest of the wrong type", R"({"etag":"\"abc\"","manifest":[]})"},
      {"a record that is not an object", R"(["\"abc\""])"},
      {"a truncated record", R"({"etag":"\"abc\"","manifest":{"version":"3")"},
  };
  for (const Case& c : undecodable) {
    testing::writeBytes(path, c.text);
    const Cached empty = loadCached(path);
    EXPECT_EQ(empty.ETag, "") << c.name << ": an undecodable record is empty, tag included";
    EXPECT_EQ(empty.manifest.Version, "") << c.name;
  }

  // The written form with its escaped tag, followed by anything, reads as the general parser
  // reads it (a space in front sends it there).
  const std::string written =
      R"({"etag":"W/\"a\\b\"","manifest":{"version":"3","files":[{"path":"a.pak","size":1,)"
      R"("sha256":"aa","keep":true}]}} trailing)";
  for (const std::string& text : {written, " " + written}) {
    testing::writeBytes(path, text);
    const Cached read = loadCached(path);
    EXPECT_EQ(read.ETag, "W/\"a\\b\"") << text;
    ASSERT_EQ(read.manifest.Files.size(), 1u) << text;
    EXPECT_TRUE(read.manifest.Files[0].Keep) << text;
  }

  testing::writeBytes(path, R"({"ETag":"\"x\"","other":{"manifest":1},"Manifest":null} more)");
  EXPECT_EQ(loadCached(path).ETag, "\"x\"") << "names in any case; a null manifest is empty";
}

// With a key, FetchManifest also asks for manifest.sig and checks it against the manifest text.
// The failures must stay distinguishable: a 404 or 403 for the signature is untrusted, a 503 or an
// oversized body counts as unreachable, and a signature made over other bytes is a mismatch.
TEST(FetchManifest, WithAKeyReadsNothingBeforeTheSignatureHolds) {
  TempDir keys;
  // createSigningKey writes the key file that signWithKeyFile reads later and returns the public
  // half as text for parse.
  const std::string publicKey = *createSigningKey(keys.file("release.pem"));
  const auto key = *ReleasePublicKey::parse(publicKey);
  // The closing newline is part of what is signed. The signature covers bytes and not the JSON
  // value, which is why one added space is enough for the "wrong" case.
  const std::string text = R"({"version":"9","files":[]})"
                           "\n";
  const std::string good = *signWithKeyFile(keys.file("release.pem"), text);

  struct Case {
    const char* name;
    int status;
    std::string signature;
    const char* outcome;  // "ok", "untrusted", "mismatch" (untrusted, retried) or "unreachable"
  };
  const Case cases[] = {
      {"good", 200, good + "\n", "ok"},
      {"missing", 404, "", "untrusted"},
      {"refused", 403, "", "untrusted"},
      {"service in trouble", 503, "", "unreachable"},
      {"wrong", 200, *signWithKeyFile(keys.file("release.pem"), text + " "), "mismatch"},
      {"larger than any signature", 200, std::string(5000, 'A'), "unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopHttpServer server;
    server.route("/api/patch/manifest", [&](testing::LoopExchange& exchange) {
      exchange.respond(200, text, "application/json", {{"ETag", "\"9\""}});
    });
    server.route("/api/patch/manifest.sig", [&](testing::LoopExchange& exchange) {
      exchange.respond(c.status, c.signature, "text/plain");
    });
    server.start();
    HttpClient http;
    auto fetched = FetchManifest({}, http, server.url(), "", std::chrono::milliseconds(0), &key);
    // The mismatch must be asked about first. It is also of the kind ErrUntrusted, so with the
    // order reversed the "wrong" case would come out as "untrusted". "unreachable" is what remains
    // when neither kind fits.
    const std::string outcome = fetched                                     ? "ok"
                                : is(fetched.error(), ErrSignatureMismatch) ? "mismatch"
                                : is(fetched.error(), ErrUntrusted)         ? "untrusted"
                                                                            : "unreachable";
    EXPECT_EQ(outcome, c.outcome) << (fetched ? "" : fetched.error().message());
    if (fetched) {
      EXPECT_EQ(fetched->text, text);
      // The signature is handed over as it was received, with its line end.
      EXPECT_EQ(fetched->signature, good + "\n");
      EXPECT_EQ(fetched->manifest.Version, "9");
      EXPECT_EQ(fetched->etag, "\"9\"");
    } else if (std::string(c.outcome) == "mismatch") {
      EXPECT_TRUE(is(fetched.error(), ErrUntrusted)) << "a mismatch is untrusted too";
    }
  }
}

// A signature holds only for the exact bytes, so they are stored as a JSON string and not as a
// nested manifest. This text has a space before "files" and a newline at its end; encodeManifest
// writes neither, so encoding the manifest again would give bytes the signature does not fit.
TEST(ManifestCache, KeepsASignedManifestAsItsExactBytes) {
  TempDir dir;
  const std::string path = dir.file("userdata/patch-manifest.json");
  const std::string bytes = R"({"version":"4", "files":[{"path":"a.pak","size":1,"sha256":"aa"}]})"
                            "\n";
  ASSERT_TRUE(storeCached(path, Cached{"\"t\"", *decodeManifest(bytes), "SIG=", bytes}));
  const std::string written =
      R"({"etag":"\"t\"","signature":"SIG=","signed":"{\"version\":\"4\", \"files\":[{\"path\":)"
      R"(\"a.pak\",\"size\":1,\"sha256\":\"aa\"}]}\n"})";
  EXPECT_EQ(testing::readBytes(path), written);
  for (const std::string& text : {written, " " + written}) {
    testing::writeBytes(path, text);
    const Cached loaded = loadCached(path);
    EXPECT_EQ(loaded.ETag, "\"t\"") << text;
    EXPECT_EQ(loaded.Signature, "SIG=") << text;
    EXPECT_EQ(loaded.Signed, bytes) << text;
    EXPECT_EQ(loaded.manifest.Version, "4") << "decoded from the signed bytes";
    ASSERT_EQ(loaded.manifest.Files.size(), 1u) << text;
  }

  struct Case {
    const char* name;
    const char* text;
    const char* version;  // of the manifest loaded; "" for an unusable record
  };
  // Signature and signed bytes count only as a pair. With just one of them, the record falls back
  // to its manifest member, version 5. With both, the signed bytes decide, wherever the manifest
  // member stands. A pair whose bytes do not decode, or a signature of the wrong type, makes the
  // whole record empty.
  const Case cases[] = {
      {"a signature without its bytes",
       R"({"etag":"x","signature":"SIG=","manifest":{"version":"5"}})", "5"},
      {"bytes without their signature",
       R"({"etag":"x","signed":"{\"version\":\"6\"}","manifest":{"version":"5"}})", "5"},
      {"signed bytes win over a manifest member",
       R"({"etag":"x","manifest":{"version":"5"},"signature":"S","signed":"{\"version\":\"6\"}"})",
       "6"},
      {"signed bytes that do not decode", R"({"etag":"x","signature":"S","signed":"{"})", ""},
      {"a signature that is not a string", R"({"etag":"x","signature":1,"signed":"{}"})", ""},
  };
  for (const Case& c : cases) {
    testing::writeBytes(path, c.text);
    const Cached loaded = loadCached(path);
    EXPECT_EQ(loaded.manifest.Version, c.version) << c.name;
    // A half pair must not survive loading, since neither half can be checked without the other.
    EXPECT_EQ(loaded.Signature.empty(), loaded.Signed.empty()) << c.name << ": both or neither";
    // Storing what was loaded and loading it again must not change the answer. For an unusable
    // record this writes an empty one, which still gives no version.
    ASSERT_TRUE(storeCached(path, loaded));
    EXPECT_EQ(loadCached(path).manifest.Version, c.version) << c.name << ": after a store";
  }
}

}  // namespace
}  // namespace qor::patcher
