/*
 * Pins the exact JSON text the launcher's records are written as, and how leniently some of them
 * are read back. Writers are compared as text, so member order, omitted members and number
 * formatting all count as behaviour. Readers are fed odd input: names in another letter case,
 * unknown members, null, wrong types and trailing text. The cases share no state and can run in
 * any order.
 */
#include "launcher/records.h"

#include <gtest/gtest.h>

namespace qor::launcher {
namespace {

TEST(Records, StartupOmitsEmptyTexts) {
  // The values are positional, so the order of Startup's fields matters. The two empty texts are
  // the error and the install folder, and neither shows up below. 5000000000 is more than 32 bits
  // hold, so a narrowed byte count would be noticed.
  Startup present{"/c", true, 5000000000, true, "", false, "1.0.0", "", false};
  EXPECT_EQ(toJson(present),
            R"({"clientDir":"/c","gameFound":true,"freeBytes":5000000000,"diskOk":true,)"
            R"("autoStart":false,"launcherVersion":"1.0.0","installPending":false})");
  Startup missing{"/c",    false,         0,   true, "Veyl.exe não encontrado em /c", false,
                  "1.0.0", "/c/Qor Veyl", true};
  // With both texts filled the two members appear in their fixed places. A freeBytes of 0 is still
  // written: zero is a value here, not an absence.
  EXPECT_EQ(
      toJson(missing),
      R"({"clientDir":"/c","gameFound":false,"freeBytes":0,"diskOk":true,)"
      R"("error":"Veyl.exe não encontrado em /c","autoStart":false,"launcherVersion":"1.0.0",)"
      R"("installDir":"/c/Qor Veyl","installPending":true})");
}

TEST(Records, StatusWithAndWithoutBonus) {
  Status plain;
  plain.reachable = true;
  plain.name = "Veyl";
  plain.pingMs = 12;
  // Message, error and bonus are unset and vanish, while online and version, also left at their
  // defaults, are written as 0.
  EXPECT_EQ(
      toJson(plain),
      R"({"reachable":true,"name":"Veyl","online":0,"maintenance":false,"version":0,"pingMs":12})");
  Status bonus = plain;
  bonus.message = "Manutenção";
  bonus.error = "x";
  bonus.bonus = Bonus{2, 1.5, 1, "Fim de semana", "2026-12-20T00:00:00Z"};
  EXPECT_EQ(
      toJson(bonus),
      R"({"reachable":true,"name":"Veyl","online":0,"maintenance":false,"message":"Manutenção",)"
      R"("version":0,"pingMs":12,"error":"x","bonus":{"exp":2,"drop":1.5,"gold":1,)"
      R"("name":"Fim de semana","until":"2026-12-20T00:00:00Z"}})");
}

TEST(Records, NewsListsAndTimes) {
  // No list and an empty list are different answers: null against [].
  EXPECT_EQ(toJson(std::optional<std::vector<NewsItem>>()), "null");
  EXPECT_EQ(toJson(std::optional<std::vector<NewsItem>>(std::vector<NewsItem>{})), "[]");
  auto news = newsFromJson(
      R"([{"id":3,"title":"T","body":"B","tag":"event","date":"2026-03-08T02:00:00.250-03:00","x":1},)"
      R"({"ID":4}])");
  ASSERT_TRUE(news) << news.error().message();
  // The fraction .250 loses its trailing zero, and the -03:00 offset is kept rather than turned
  // into UTC. ID is taken as id, x is skipped, and the missing date comes back as the first day of
  // year 1.
  EXPECT_EQ(
      toJson(*news),
      R"([{"id":3,"title":"T","body":"B","tag":"event","date":"2026-03-08T02:00:00.25-03:00"},)"
      R"({"id":4,"title":"","body":"","tag":"","date":"0001-01-01T00:00:00Z"}])");
  // One unreadable date fails the whole list, and an object in place of the list is refused, yet
  // null below is a success that holds no list.
  EXPECT_FALSE(newsFromJson(R"([{"date":"8 de março"}])"));
  EXPECT_FALSE(newsFromJson(R"({"id":1})"));
  auto null = newsFromJson("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
}

TEST(Records, StatusServiceWrongTypeFailsWhole) {
  EXPECT_FALSE(statusFromJson(R"({"name":"Veyl","online":"12"})"));
  // Text after the closing brace is ignored, and a null bonus counts as no bonus.
  auto withNullBonus = statusFromJson(R"({"name":"Veyl","bonus":null} trailing)");
  ASSERT_TRUE(withNullBonus);
  EXPECT_FALSE(withNullBonus->bonus.has_value());
}

TEST(Records, SettingsRoundTripAndArgumentErrors) {
  Settings s;
  s.width = 1920;
  s.platform = "linux";
  s.runner.prefix = "/p";
  // Defaults are written out too, the empty runner paths included, and protonOptions starts as
  // null, not as [].
  EXPECT_EQ(toJson(s),
            R"({"width":1920,"height":0,"windowed":false,"effects":false,"sight":0,"sightChar":0,)"
            R"("shape":0,"texture":0,"shadow":false,"motionBlur":0,"bloom":false,"glass":false,)"
            R"("blood":false,"showName":false,"voice":false,"autoStart":false,"platform":"linux",)"
            R"("runner":{"umuRun":"","protonPath":"","prefix":"/p"},"protonOptions":null,)"
            R"("downloadLimit":0})");
  auto decoded = settingsFromJson(
      R"({"WIDTH":800,"sight":5,"runner":{"prefix":"/x"},"other":1,"downloadLimit":5120})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->downloadLimit, 5120);
  EXPECT_EQ(decoded->width, 800);
  EXPECT_EQ(decoded->sight, 5);
  EXPECT_EQ(decoded->runner.prefix, "/x");
  auto wrong = settingsFromJson(R"({"width":"800"})");
  ASSERT_FALSE(wrong);
  // The error names the member and the type it wanted; the quoted 800 is not converted.
  EXPECT_EQ(wrong.error().message(), "json: \"width\" must be an integer");
  EXPECT_FALSE(settingsFromJson("{"));
}

TEST(Records, ProgressAndGameState) {
  patcher::Progress p{4, 1, 100, 50, "data/a.pak", "downloading"};
  // Six fields are given and the rest keep their defaults; secondsLeft starts at -1, so it can be
  // told from a real 0.
  EXPECT_EQ(
      toJson(p),
      R"({"files":4,"filesDone":1,"bytes":100,"bytesDone":50,"current":"data/a.pak","phase":"downloading",)"
      R"("bytesPerSecond":0,"secondsLeft":-1,"verify":false,"waiting":false,"selfUpdate":false})");
  p.BytesPerSecond = 25;
  p.SecondsLeft = 2;
  p.Verify = true;
  p.Waiting = true;
  p.SelfUpdate = true;
  EXPECT_TRUE(toJson(p).ends_with(R"("phase":"downloading","bytesPerSecond":25,"secondsLeft":2,)"
                                  R"("verify":true,"waiting":true,"selfUpdate":true})"))
      << toJson(p);
  EXPECT_EQ(gameStateJson(false, true), R"({"running":false,"tunnel":true})");
  EXPECT_EQ(toJson(UpdateResult{.ok = true, .updated = 2}),
            R"({"ok":true,"updated":2,"restarting":false})");
  EXPECT_EQ(
      toJson(UpdateResult{.error = "game running", .code = "locked"}),
      R"({"ok":false,"updated":0,"restarting":false,"error":"game running","code":"locked"})");
  EXPECT_EQ(toJson(InstallResult{}), R"({"moved":false})");
  // An empty message is written here, whereas UpdateResult leaves out its empty error and code.
  EXPECT_EQ(toJson(PlayResult{}), R"({"banned":false,"message":""})");
}

}  // namespace
}  // namespace qor::launcher
