#include "patcher/manifest.h"

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::PatchServer;
using testing::TempDir;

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
  EXPECT_FALSE(manifest->Files[1].Keep);
}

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
                       R"({"files":[{"path":"a"})",
                       "{",
                       ""};
  for (const char* text : bad) EXPECT_FALSE(decodeManifest(text)) << text;
  EXPECT_TRUE(decodeManifest("null")) << "JSON null is an empty manifest";
}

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
  EXPECT_EQ(manifest->Files[1].SHA256, "ab");
  EXPECT_FALSE(manifest->Files[1].Keep);
}

TEST(EncodeManifest, CompactWithKeepOnlyWhenTrue) {
  Manifest manifest{"1", {{"a.pak", 1, "aa", false}, {"cfg.ini", 2, "bb", true}}};
  EXPECT_EQ(encodeManifest(manifest),
            R"({"version":"1","files":[{"path":"a.pak","size":1,"sha256":"aa"},)"
            R"({"path":"cfg.ini","size":2,"sha256":"bb","keep":true}]})");
  EXPECT_EQ(decodeManifest(encodeManifest(manifest))->Files[1].Keep, true);
}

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
  EXPECT_TRUE(same->manifest.Files.empty());

  server.setETag("");
  auto untagged = FetchManifest({}, http, server.url(), "\"7\"");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->etag, "");
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].ifNoneMatch, "");
  EXPECT_EQ(requests[1].ifNoneMatch, "\"7\"");

  server.setManifestStatus(503);
  auto busy = FetchManifest({}, http, server.url(), "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "manifest: 503 Service Unavailable");
}

TEST(ManifestCache, StoresAndLoadsTheRecord) {
  TempDir dir;
  const std::string path = dir.file("userdata/patch-manifest.json");
  EXPECT_EQ(loadCached(path).ETag, "") << "missing";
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

  testing::writeBytes(path, R"({"ETag":"\"x\"","other":{"manifest":1},"Manifest":null} more)");
  EXPECT_EQ(loadCached(path).ETag, "\"x\"") << "names in any case; a null manifest is empty";
}

}  // namespace
}  // namespace qor::patcher
