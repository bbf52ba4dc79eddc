/*
 * Checks, through tables of cases, how a JSON message becomes a call or an error, how a call's
 * result becomes the reply the page gets, and how a question's button is found by name. The tables
 * run in loops under SCOPED_TRACE, so a failure names its case. Errors are compared as exact text,
 * so rewording one breaks a case here.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/question_buttons.h"

namespace qor::shell {
namespace {

TEST(BridgeMessage, ReadsACall) {
  struct Case {
    const char* name;
    std::string text;
    BridgeCall call;
  };
  // The argument is compared as text: it comes back re-serialised with sorted keys, so runner
  // precedes width although the input has them the other way round. A null argument and a missing
  // one both become the empty string, while false stays a value. 9007199254740992 is 2^53, up to
  // which a double holds every integer exactly.
  const std::vector<Case> cases = {
      {"a record",
       R"({"id":1,"op":"SaveSettings","arg":{"width":1920,"runner":{"prefix":"ç"}}})",
       {1, "SaveSettings", R"({"runner":{"prefix":"ç"},"width":1920})"}},
      {"null argument", R"({"id":2,"op":"CheckStartup","arg":null})", {2, "CheckStartup", ""}},
      {"no argument", R"({"op":"Close","id":3})", {3, "Close", ""}},
      {"a text argument", R"({"id":4,"op":"X","arg":"a\"b"})", {4, "X", R"("a\"b")"}},
      {"false is an argument", R"({"id":5,"op":"X","arg":false})", {5, "X", "false"}},
      {"an id written as a whole float", R"({"id":6.0,"op":"X"})", {6, "X", ""}},
      {"the largest exact id", R"({"id":9007199254740992,"op":"X"})", {9007199254740992, "X", ""}},
      {"a negative id", R"({"id":-7,"op":"X"})", {-7, "X", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = parseBridgeMessage(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference call.
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_EQ(call->id, c.call.id);
    EXPECT_EQ(call->operation, c.call.operation);
    EXPECT_EQ(call->argument, c.call.argument);
  }
}

TEST(BridgeMessage, RefusesWhatIsNotACall) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The operation errors name call 1, so the id must be read before the operation is judged.
  // 9007199254740993 is 2^53 + 1, which a double would round to its neighbour.
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\":1,", "message is not JSON"},
      {"empty", "", "message is not JSON"},
      {"an array", "[1]", "message is not an object"},
      {"no id", R"({"op":"X"})", "no call id"},
      {"a text id", R"({"id":"1","op":"X"})", "the call id is not a number"},
      {"a fractional id", R"({"id":1.5,"op":"X"})", "the call id is not an integer"},
      {"an id past exact doubles", R"({"id":9007199254740993,"op":"X"})",
       "the call id is out of range"},
      {"a huge id", R"({"id":1e300,"op":"X"})", "the call id is not an integer"},
      {"no operation", R"({"id":1})", "call 1 has no operation name"},
      {"an empty operation", R"({"id":1,"op":""})", "call 1 has no operation name"},
      {"an operation that is no text", R"({"id":1,"op":7})", "call 1 has no operation name"},
      {"a text not valid UTF-8", "{\"id\":1,\"op\":\"\xff\"}", "message is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = parseBridgeMessage(c.text);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), c.error);
  }
}

TEST(BridgeMessage, RefusesAMessageOverTheLimitUnread) {
  // Well-formed JSON, 26 bytes over the limit (24 before the filler, 2 after), so nothing but its
  // size can get it refused.
  const std::string big =
      R"({"id":1,"op":"X","arg":")" + std::string(kMaxBridgeMessage, 'x') + R"("})";
  const auto call = parseBridgeMessage(big);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(),
            "message of " + std::to_string(big.size()) + " bytes is too large");
}

TEST(BridgeMessage, AnswersWhatThePageGets) {
  struct Case {
    const char* name;
    CallResult result;
    PageReply reply;
  };
  // A successful reply must be JSON, so an empty result turns into null and broken JSON into a
  // failure. A rejection's text passes through unchanged, even when empty.
  const std::vector<Case> cases = {
      {"a record", CallResult::ok(R"({"ok":true})"), {true, R"({"ok":true})"}},
      {"no result", CallResult::ok(""), {true, "null"}},
      {"null", CallResult::ok("null"), {true, "null"}},
      {"a rejection",
       CallResult::rejected("Jogo não encontrado."),
       {false, "Jogo não encontrado."}},
      {"a rejection with no text", CallResult::rejected(""), {false, ""}},
      {"an unknown operation", CallResult::unknown(), {false, "unknown operation Op"}},
      {"a result that is not JSON",
       CallResult::ok("{\"a\":"),
       {false, "the result of Op is not JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replyFor("Op", c.result), c.reply);
  }
}

TEST(QuestionButtons, NamesAButtonByItsTextOrItsPlace) {
  const std::vector<std::string> buttons = {"Sim", "Não"};
  struct Case {
    std::string name;
    std::optional<std::size_t> index;
  };
  // Yes stands for place 0 and No for place 1 when no button carries that text.
  const std::vector<Case> cases = {
      {"Sim", 0}, {"Não", 1}, {"Yes", 0}, {"No", 1}, {"", std::nullopt}, {"Talvez", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buttonNamed(buttons, c.name), c.index);
  }
  EXPECT_EQ(buttonNamed({"No", "Yes"}, "No"), 0u) << "a button's own text comes first";
  EXPECT_EQ(buttonNamed({}, "No"), std::nullopt);
  // No would be place 1, which a single button lacks, so the answer falls back to place 0.
  EXPECT_EQ(buttonNamed({"OK"}, "No"), 0u);
}

// The name is resolved as above and the button's own text returned; a name that matches no button
// comes back unchanged.
TEST(QuestionButtons, CancelAnswerIsTheNamedButtonsText) {
  EXPECT_EQ(cancelAnswer({"Sim", "Não"}, "No"), "Não");
  EXPECT_EQ(cancelAnswer({"Sim", "Não"}, "Yes"), "Sim");
  EXPECT_EQ(cancelAnswer({"Sim", "Não"}, ""), "");
  EXPECT_EQ(cancelAnswer({"Sim", "Não"}, "Cancelar"), "Cancelar");
}

}  // namespace
}  // namespace qor::shell
