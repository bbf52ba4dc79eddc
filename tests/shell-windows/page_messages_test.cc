/*
 * Pins down the text that passes between page and shell: which sources are listened to, which
 * messages ask for a drag, and how replies and events are encoded. Encoded messages are parsed
 * again before they are compared, so member order and spacing are free to change while names,
 * types and values are not.
 */
#include "shell/webview2/page_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qor::shell::webview2 {
namespace {

using nlohmann::json;

constexpr std::string_view kOrigin = "https://qor-launcher.invalid";

// The origin has to match exactly, case included, and be followed by the end of the text or by a
// slash, question mark or hash. A port makes another origin, and in the case with the at sign the
// real host is evil.example.
TEST(PageMessages, OnlyTheOriginsOwnDocumentsMayTalk) {
  struct Case {
    std::string_view source;
    bool accepted;
  };
  const Case cases[] = {
      {"https://qor-launcher.invalid/index.html", true},
      {"https://qor-launcher.invalid/", true},
      {"https://qor-launcher.invalid", true},
      {"https://qor-launcher.invalid?x=1", true},
      {"https://qor-launcher.invalid#top", true},
      // A host that only begins like the page's is another site.
      {"https://qor-launcher.invalid.example.com/index.html", false},
      {"https://qor-launcher.invalidx/", false},
      {"https://qor-launcher.invalid:8443/index.html", false},
      {"https://qor-launcher.invalid@evil.example/", false},
      {"http://qor-launcher.invalid/index.html", false},
      {"https://evil.example/https://qor-launcher.invalid/", false},
      {"about:blank", false},
      {"", false},
      {"HTTPS://QOR-LAUNCHER.INVALID/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromOrigin(c.source, kOrigin), c.accepted) << c.source;
  }
}

// Only the JSON boolean true in a top-level object counts. The number 1, the text "true", an
// enclosing array, an object quoted inside a string and truncated JSON all give false, with no
// exception let out.
TEST(PageMessages, OnlyATrueDragFlagAsksForADrag) {
  struct Case {
    std::string_view text;
    bool drag;
  };
  const Case cases[] = {
      {R"({"drag":true})", true},      {R"({ "drag" : true })", true},
      {R"({"drag":false})", false},    {R"({"drag":1})", false},
      {R"({"drag":"true"})", false},   {R"([{"drag":true}])", false},
      {R"("{\"drag\":true}")", false}, {R"({"id":1,"op":"Minimize","arg":null})", false},
      {R"({"drag":true)", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDragRequest(c.text), c.drag) << c.text;
  }
}

TEST(PageMessages, RepliesCarryTheirTextAsAStringThePageParses) {
  struct Case {
    std::int64_t id;
    PageReply reply;
    std::string expectedText;  // what the page reads back from "text"
  };
  // 9007199254740991 is 2^53 - 1, the largest integer up to which a JavaScript number is exact, so
  // an id of that size must come back unchanged.
  const Case cases[] = {
      {1, {true, R"({"a":[1,2]})"}, R"({"a":[1,2]})"},
      {9007199254740991, {true, "null"}, "null"},
      {2, {false, "unknown operation Nope"}, "unknown operation Nope"},
      // Text that would end a script or a string stays data.
      {3,
       {true, R"("</script><script>alert(1)</script>\"")"},
       R"("</script><script>alert(1)</script>\"")"},
      // A stray byte does not lose the reply.
      {4, {false, std::string("bad \xff byte")}, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const json message = json::parse(replyJson(c.id, c.reply));
    // Exactly id, ok and text; a further member would fail here.
    EXPECT_EQ(message.size(), 3u);
    EXPECT_EQ(message.at("id").get<std::int64_t>(), c.id);
    EXPECT_EQ(message.at("ok").get<bool>(), c.reply.ok);
    EXPECT_EQ(message.at("text").get<std::string>(), c.expectedText);
  }
}

TEST(PageMessages, EventsCarryTheirNameAndPayloadText) {
  const json message = json::parse(eventJson("status", R"({"online":true,"name":"a\"b"})"));
  EXPECT_EQ(message.size(), 2u);
  EXPECT_EQ(message.at("event"), "status");
  EXPECT_EQ(message.at("text"), R"({"online":true,"name":"a\"b"})");

  // Here \xc3 opens a two-byte UTF-8 sequence that is never finished, and \xfe cannot occur in
  // UTF-8 at all. Each is replaced by U+FFFD, the bytes EF BF BD, in the name as well as in the
  // payload.
  const json odd = json::parse(eventJson(std::string("ev\xc3"), std::string("\"\xfe\"")));
  EXPECT_EQ(odd.at("event"), "ev\xEF\xBF\xBD");
  EXPECT_EQ(odd.at("text"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace qor::shell::webview2
