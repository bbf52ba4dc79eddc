// qor-devserver as the launcher and its tests meet it: the real binary on loopback ports picked
// by the system, a client folder made by the test, and each scenario switched on from the
// command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "dev_server.h"
#include "patcher/chunk_list.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/noise.h"
#include "support/temp_dir.h"
#include "tunnel/preamble.h"

namespace qor {
namespace {

using Json = nlohmann::json;
using testing::Answer;
using testing::connectLoopback;
using testing::DevServer;
using testing::TempDir;

// Bounds each `poll` in `receive` and `closedWithoutAnswer`, so a silent server fails a test after
// ten seconds instead of hanging it.
constexpr int kSocketWaitMs = 10'000;

// A client folder with the kinds of entries the patch service meets.
struct TestClient {
  TempDir dir;
  // The map sorts by bytes, upper case before lower case, so the order is Server.ini, Veyl.exe,
  // then data/. The manifest test compares against this order, and the fault tests rely on
  // Server.ini being first. The space in "map 1.dat" calls for escaping in URLs, its 300,003 bytes
  // leave room for ranges, and empty.dat covers size zero.
  std::map<std::string, std::string> files = {
      {"Server.ini", "[LOGIN_SERVER]\r\nCOUNT=1\r\n"},
      {"Veyl.exe", "#!/bin/sh\nexit 0\n"},
      {"data/map 1.dat", std::string(300'000, 'm') + "end"},
      {"data/empty.dat", ""},
      {"data/zone.pak", "zone data"},
  };

  // The entry under userdata/ is written to disk but kept out of `files`, so an expected manifest
  // built from `files` fails if the server publishes it.
  TestClient() {
    for (const auto& [path, content] : files) write(path, content);
    // Launcher state, which is never published.
    write("userdata/patch-index.json", "{}");
  }

  // Changes the disk and leaves `files` alone. When it is called matters: a file written before
  // the server starts can be published, while one written afterwards must stay unknown to it.
  void write(const std::string& path, const std::string& content) const {
    const std::filesystem::path local = std::filesystem::path(dir.path()) / path;
    std::filesystem::create_directories(local.parent_path());
    testing::writeBytes(local.string(), content);
  }
};

// Whether `text` is exactly `digits` lower-case hexadecimal digits.
bool isLowerHex(const std::string& text, std::size_t digits) {
  // The length is compared as well as the alphabet, so a 31-digit key fails a check for 32 digits,
  // and so does one with upper-case letters.
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string digestOf(const std::string& content) {
  const auto d = sha256(content);
  return toHex(d.data(), d.size());
}

// A point in time from an RFC 3339 text, or nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> timeOf(const Json& value) {
  // Null and numbers yield nothing here; calling `get<std::string>` on them would throw and end
  // the test with an exception instead of a failed expectation.
  if (!value.is_string()) return std::nullopt;
  auto parsed = parseRFC3339(value.get<std::string>());
  if (!parsed) return std::nullopt;
  // The cast brings the parsed time to the clock's own resolution, so that callers can compare it
  // directly with `system_clock::now()`.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->utc);
}

// --- loopback TCP, as the relay talks to the login and game servers ---

void sendAll(int fd, const std::string& data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program. The data has to go out in one `send`, so a short count fails
  // too. ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads until `size` bytes came or the peer ended the connection (by closing or resetting it).
std::string receive(int fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  // TCP may deliver one message in several pieces, so reading goes on until `size` bytes are
  // there. The `recv` limit never exceeds what is still wanted, which leaves later bytes for the
  // next call: a test can take the 21-byte GAME line first and the echo after it.
  while (out.size() < size) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, kSocketWaitMs) <= 0) throw std::runtime_error("nothing to read");
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    // An early close or reset gives back what came so far; the caller's comparison then fails and
    // shows the partial text.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the server closes the connection without sending anything.
bool closedWithoutAnswer(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // A timeout counts as failure: a server that keeps a bad connection open without a word has not
  // closed it.
  if (::poll(&readable, 1, kSocketWaitMs) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  // A reset is as good as an orderly close, because the kernel may send one when a socket is
  // closed with unread bytes still waiting. One received byte makes `n` 1 and the result false.
  // `errno` is looked at only after a negative `n`, when it has a meaning.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// --- status and news ---

TEST(DevServerApi, StatusFollowsTheScenario) {
  TestClient client;
  {
    DevServer server(client.dir.path(), {});
    const Answer status = server.get("/api/status");
    EXPECT_EQ(status.status, 200);
    const Json expected = {{"name", "Veyl Online (dev)"},
                           {"online", 128},
                           {"maintenance", false},
                           {"message", ""},
                           {"version", 1},
                           {"bonus", nullptr}};
    // Comparing the whole object catches a missing or an additional field as well as a wrong
    // value; `bonus` has to be present and null.
    EXPECT_EQ(status.json(), expected);
  }
  {
    DevServer server(client.dir.path(), {"maintenance"});
    const Json status = server.get("/api/status").json();
    EXPECT_EQ(status.at("maintenance"), true);
    EXPECT_EQ(status.at("message"), "Manutenção programada até 18h.");
    EXPECT_TRUE(status.at("bonus").is_null());
  }
  {
    DevServer server(client.dir.path(), {"bonus"});
    const Json status = server.get("/api/status").json();
    EXPECT_EQ(status.at("maintenance"), false);
    const Json& bonus = status.at("bonus");
    EXPECT_EQ(bonus.at("exp"), 2);
    EXPECT_EQ(bonus.at("drop"), 1.5);
    EXPECT_EQ(bonus.at("gold"), 1);
    EXPECT_EQ(bonus.at("name"), "Fim de semana dourado");
    const auto until = timeOf(bonus.at("until"));
    ASSERT_TRUE(until) << bonus.at("until");
    const auto now = std::chrono::system_clock::now();
    // The end lies about 48 hours ahead of the server's clock reading. An hour of slack on both
    // sides absorbs the time between that reading and this one, yet still catches an end given in
    // the wrong unit.
    EXPECT_GT(*until, now + std::chrono::hours(47));
    EXPECT_LT(*until, now + std::chrono::hours(49));
  }
  {
    DevServer server(client.dir.path(), {"status-500"});
    EXPECT_EQ(server.get("/api/status").status, 500);
  }
}

TEST(DevServerApi, NewsListsPortugueseEntriesAndHonoursTheLimit) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  const Answer answer = server.get("/api/news?limit=8");
  ASSERT_EQ(answer.status, 200);
  const Json news = answer.json();
  ASSERT_TRUE(news.is_array());
  // The limit of 8 is above the largest accepted count of 6, so this answer is the complete list
  // and can serve as the reference for the smaller limits below.
  EXPECT_GE(news.size(), 4u);
  EXPECT_LE(news.size(), 6u);
  std::set<std::string> tags;
  for (const Json& item : news) {
    EXPECT_TRUE(item.at("id").is_number_integer()) << item;
    EXPECT_FALSE(item.at("title").get<std::string>().empty()) << item;
    EXPECT_FALSE(item.at("body").get<std::string>().empty()) << item;
    EXPECT_TRUE(timeOf(item.at("date"))) << item;
    tags.insert(item.at("tag").get<std::string>());
  }
  // Tags are gathered in a set, so repeats do not matter, but a missing tag or an unknown one
  // fails the comparison.
  EXPECT_EQ(tags, (std::set<std::string>{"news", "event", "update", "maintenance"}));

  // The limit has to keep the first entries in their order. Going through a vector makes the
  // expected value an array for certain, since a braced list in nlohmann::json can also become an
  // object.
  EXPECT_EQ(server.get("/api/news?limit=2").json(),
            Json(std::vector<Json>{news.at(0), news.at(1)}));
  EXPECT_EQ(server.get("/api/news?limit=0").json(), Json::array());
  EXPECT_EQ(server.get("/api/news?limit=x").status, 400);
}

TEST(DevServerApi, NewsFaults) {
  TestClient client;
  {
    DevServer server(client.dir.path(), {"news-null"});
    const Answer answer = server.get("/api/news?limit=8");
    EXPECT_EQ(answer.status, 200);
    // The body here is the JSON text `null` with status 200, unlike the 204 below, which has no
    // body to parse at all.
    EXPECT_TRUE(answer.json().is_null());
  }
  {
    DevServer server(client.dir.path(), {"news-204"});
    const Answer answer = server.get("/api/news?limit=8");
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
  }
  {
    DevServer server(client.dir.path(), {"news-bad-date"});
    const Json news = server.get("/api/news?limit=8").json();
    int unreadable = 0;
    // Adds one for each date that `timeOf` cannot read. Exactly one is expected, so a client can
    // be tested on a list where the remaining entries stay readable.
    for (const Json& item : news) unreadable += timeOf(item.at("date")) ? 0 : 1;
    EXPECT_EQ(unreadable, 1);
  }
}

// --- the launcher session ---

TEST(DevServerSession, IssuesKeysAndKeepsTheLastRequest) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  // Before the first session request there is nothing to return, and that is told apart from an
  // empty stored body by the 404.
  EXPECT_EQ(server.get("/dev/last-session").status, 404);

  const Answer answer = server.post("/api/launcher/session", DevServer::kSessionBody);
  ASSERT_EQ(answer.status, 200);
  const std::string key = answer.json().at("key").get<std::string>();
  EXPECT_TRUE(isLowerHex(key, 32)) << key;
  EXPECT_NE(server.sessionKey(), key) << "every request gets a key of its own";

  const Answer last = server.get("/dev/last-session");
  EXPECT_EQ(last.status, 200);
  // The body is compared as text and not as parsed JSON, so it has to be kept byte for byte.
  EXPECT_EQ(last.body, DevServer::kSessionBody);
}

TEST(DevServerSession, RefusesABodyWithoutTheLaunchersShape) {
  // In order: no text, text that is not JSON, an array at the top, `macs` missing, `macs` null, a
  // number inside `nics`, a number for `disk`, and `platform` missing. Most differ from a valid
  // body in one point, so a failure names the check that is lacking.
  const char* bodies[] = {
      "",
      "not json",
      R"(["macs"])",
      R"({"nics":[],"disk":"","platform":"linux"})",
      R"({"macs":null,"nics":[],"disk":"","platform":"linux"})",
      R"({"macs":["AA"],"nics":[7],"disk":"","platform":"linux"})",
      R"({"macs":[],"nics":[],"disk":12,"platform":"linux"})",
      R"({"macs":[],"nics":[],"disk":""})",
  };
  TestClient client;
  DevServer server(client.dir.path(), {});
  for (const char* body : bodies) {
    const Answer answer = server.post("/api/launcher/session", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(server.get("/dev/last-session").body, body) << "kept even when refused";
  }
  EXPECT_EQ(
      server.post("/api/launcher/session", R"({"macs":[],"nics":[],"disk":"","platform":"linux"})")
          .status,
      200)
      << "empty lists and an empty serial are a valid identity";
}

TEST(DevServerSession, BansRateLimitsAndBadKeys) {
  TestClient client;
  {
    DevServer server(client.dir.path(), {"ban"});
    const Answer answer = server.post("/api/launcher/session", DevServer::kSessionBody);
    EXPECT_EQ(answer.status, 403);
    const Json ban = answer.json();
    EXPECT_EQ(ban.at("banned"), true);
    EXPECT_EQ(ban.at("reason"), "Uso de programas ilegais.");
    const std::string until = ban.at("until").get<std::string>();
    EXPECT_TRUE(until.ends_with("Z")) << until;
    const auto end = timeOf(ban.at("until"));
    ASSERT_TRUE(end) << until;
    const auto now = std::chrono::system_clock::now();
    // The ban runs for about 72 hours from the request, checked with an hour of slack on both
    // sides.
    EXPECT_GT(*end, now + std::chrono::hours(71));
    EXPECT_LT(*end, now + std::chrono::hours(73));
  }
  {
    DevServer server(client.dir.path(), {"ban-perm"});
    const Answer answer = server.post("/api/launcher/session", DevServer::kSessionBody);
    EXPECT_EQ(answer.status, 403);
    // A permanent ban keeps the `until` field and sets it to null; leaving the field out would
    // fail this comparison.
    const Json expected = {
        {"banned", true}, {"until", nullptr}, {"reason", "Uso de programas ilegais."}};
    EXPECT_EQ(answer.json(), expected);
  }
  {
    DevServer server(client.dir.path(), {"rate-limit"});
    EXPECT_EQ(server.post("/api/launcher/session", DevServer::kSessionBody).status, 429);
  }
  {
    DevServer server(client.dir.path(), {"bad-key"});
    const Answer answer = server.post("/api/launcher/session", DevServer::kSessionBody);
    EXPECT_EQ(answer.status, 200);
    const std::string key = answer.json().at("key").get<std::string>();
    // One digit short of the 32 that a normal key has, while the status stays 200: a client can
    // notice the fault only by checking the key itself.
    EXPECT_TRUE(isLowerHex(key, 31)) << key;
  }
}

// --- the patch service ---

TEST(DevServerPatch, ManifestListsTheClientWithAnEntityTag) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  const Answer answer = server.get("/api/patch/manifest");
  ASSERT_EQ(answer.status, 200);
  const Json manifest = answer.json();
  EXPECT_EQ(manifest.at("version"), "dev-1");
  Json expected = Json::array();
  for (const auto& [path, content] : client.files) {  // std::map: byte order, as published
    Json entry = {{"path", path}, {"size", content.size()}, {"sha256", digestOf(content)}};
    // `keep` is expected on Server.ini alone. The other entries must lack the field, since even a
    // `keep` of false would make the arrays differ.
    if (path == "Server.ini") entry["keep"] = true;
    expected.push_back(entry);
  }
  EXPECT_EQ(manifest.at("files"), expected);

  const std::string etag = answer.headers.at("etag");
  // The tag must be one quoted string without a quote inside. For `"abc"` the size is 5 and the
  // search from index 1 finds the closing quote at 4, which is size minus one. A weak tag fails
  // because it begins with W.
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"' &&
              etag.find('"', 1) == etag.size() - 1)
      << etag;
  // Sending the tag back must give 304 without a body, and a different tag must give the manifest
  // again.
  const Answer same = server.get("/api/patch/manifest", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(server.get("/api/patch/manifest", {{"If-None-Match", "\"older\""}}).status, 200);
}

TEST(DevServerPatch, ServesListedFilesWithRanges) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  const std::string& map = client.files.at("data/map 1.dat");

  const Answer whole = server.get("/api/patch/files/data/map%201.dat");
  EXPECT_EQ(whole.status, 200);
  // The bodies are compared inside EXPECT_TRUE so that a failure prints a size and not 300,003
  // bytes twice.
  EXPECT_TRUE(whole.body == map) << "the whole file, " << whole.body.size() << " bytes";

  const Answer tail = server.get("/api/patch/files/data/map%201.dat", {{"Range", "bytes=100000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == map.substr(100000)) << tail.body.size() << " bytes";
  // The last position is inclusive, hence the minus one: for 300,003 bytes the header reads `bytes
  // 100000-300002/300003`, and the body holds 200,003 bytes.
  EXPECT_EQ(tail.headers.at("content-range"),
            "bytes 100000-" + std::to_string(map.size() - 1) + "/" + std::to_string(map.size()));

  // zone.pak has 9 bytes, at positions 0 to 8, so a range that starts at 9 begins just past the
  // end and cannot be satisfied.
  EXPECT_EQ(server.get("/api/patch/files/data/zone.pak", {{"Range", "bytes=9-"}}).status, 416);
  EXPECT_EQ(server.get("/api/patch/files/data/empty.dat").body, "");

  // Only what the manifest lists: not the launcher's state, not what appeared after publishing.
  client.write("data/late.pak", "late");
  // The list also holds a path that climbs out of the folder with encoded slashes, and a published
  // file with a slash after its name, which must not be taken for the file itself.
  for (const char* path : {"userdata/patch-index.json", "data/late.pak", "data/missing",
                           "..%2F..%2Fetc%2Fpasswd", "data/zone.pak/"}) {
    EXPECT_EQ(server.get(std::string("/api/patch/files/") + path).status, 404) << path;
  }
}

TEST(DevServerPatch, ServesTheChunkListsOfTheLargeFilesAndTheirRanges) {
  TestClient client;
  // The size is taken from the patcher's own threshold plus 999 bytes, so the file stays large
  // enough for a chunk list if that threshold changes.
  const std::string large =
      testing::noise(static_cast<std::size_t>(patcher::kChunkListMinFileSize) + 999, 7);
  // Written before the server starts, so it is published. The space and the percent sign in its
  // name both need escaping, as %20 and %25 in the request further down.
  client.write("data/big 1%.pak", large);
  DevServer server(client.dir.path(), {});

  const Answer listed = server.get(patcher::chunkListTarget("data/big 1%.pak"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.at("cache-control"), "no-cache");
  auto list = patcher::decodeChunkList(listed.body);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->Size, static_cast<std::int64_t>(large.size()));
  EXPECT_EQ(list->SHA256, digestOf(large));
  // The test cuts the same file itself with the patcher's code and compares the results, so the
  // served list has to agree chunk by chunk with what a client computes from equal bytes.
  auto chunks = patcher::chunkFile(client.dir.file("data/big 1%.pak"));
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(list->Chunks, *chunks);

  // A delta update asks for chunks as closed ranges.
  const patcher::Chunk& second = list->Chunks.at(1);
  // An HTTP range includes its last byte, so the end is offset plus length minus one. A chunk at
  // offset 100 with length 50 is asked for as `bytes=100-149`.
  const Answer range =
      server.get("/api/patch/files/data/big%201%25.pak",
                 {{"Range", "bytes=" + std::to_string(second.Offset) + "-" +
                                std::to_string(second.Offset + second.Length - 1)}});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == large.substr(static_cast<std::size_t>(second.Offset),
                                         static_cast<std::size_t>(second.Length)));

  // Being published is not enough to have a chunk list: map 1.dat is in the manifest and still
  // gets 404, as do the missing file and the launcher's own state.
  for (const char* path : {"data/map 1.dat", "data/missing.pak", "userdata/patch-index.json"}) {
    EXPECT_EQ(server.get(patcher::chunkListTarget(path)).status, 404) << path;
  }
}

TEST(DevServerPatch, FaultScenarios) {
  TestClient client;
  {
    DevServer server(client.dir.path(), {"manifest-503"});
    EXPECT_EQ(server.get("/api/patch/manifest").status, 503);
  }
  {
    // "Server.ini" comes first in the manifest.
    DevServer server(client.dir.path(), {"file-503"});
    EXPECT_EQ(server.get("/api/patch/files/Server.ini").status, 503);
    EXPECT_EQ(server.get("/api/patch/files/Server.ini").status, 503) << "on every request";
    // The fault stays with one file, so an update meets both failing and working downloads in the
    // same run.
    EXPECT_EQ(server.get("/api/patch/files/data/zone.pak").status, 200);
  }
  {
    // The first file that has bytes is served with others of the same length.
    DevServer server(client.dir.path(), {"corrupt-file"});
    const std::string& original = client.files.at("Server.ini");
    const Answer corrupt = server.get("/api/patch/files/Server.ini");
    EXPECT_EQ(corrupt.status, 200);
    // With the size unchanged, a length check cannot see the damage; it takes a look at the
    // content, such as its SHA-256.
    EXPECT_EQ(corrupt.body.size(), original.size());
    EXPECT_NE(corrupt.body, original);
    // A range has to be cut from the altered bytes. If a resumed download brought the original
    // ones, joining the parts would give a file that matches neither version.
    const Answer resumed = server.get("/api/patch/files/Server.ini", {{"Range", "bytes=5-"}});
    EXPECT_EQ(resumed.body, corrupt.body.substr(5)) << "the same wrong bytes when resumed";
    EXPECT_EQ(server.get("/api/patch/files/data/zone.pak").body, "zone data");
  }
  {
    // Held back, but every byte arrives, resumed or not.
    DevServer server(client.dir.path(), {"slow"});
    const std::string& map = client.files.at("data/map 1.dat");
    EXPECT_TRUE(server.get("/api/patch/files/data/map%201.dat").body == map);
    EXPECT_TRUE(
        server.get("/api/patch/files/data/map%201.dat", {{"Range", "bytes=250000-"}}).body ==
        map.substr(250000));
  }
}

// --- the login and game servers ---

TEST(DevServerRelay, EchoesAfterAPreambleWithAnIssuedKey) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  const std::string key = server.sessionKey();

  UniqueFd login = connectLoopback(server.login);
  ASSERT_TRUE(login);
  // The payload follows the preamble in the same `send`, so the server may read both at once and
  // must keep what comes after the preamble for the echo.
  sendAll(login.get(), tunnel::Preamble(tunnel::kLogin, 50000, key) + "hello login");
  // The login server names the game address before it echoes, using the port from the preamble.
  // The line is 21 bytes long: 4 for GAME, a space, 9 for the address, a space, 5 for the port and
  // the line feed.
  EXPECT_EQ(receive(login.get(), 21), "GAME 127.0.0.1 50000\n") << "where the game server is";
  EXPECT_EQ(receive(login.get(), 11), "hello login");
  sendAll(login.get(), "and more");
  EXPECT_EQ(receive(login.get(), 8), "and more");

  UniqueFd game = connectLoopback(server.game);
  ASSERT_TRUE(game);
  // A game connection carries port 0 and gets no address line. Its payload goes out in a `send` of
  // its own, so the server must also cope with a preamble that arrives without data.
  sendAll(game.get(), tunnel::Preamble(tunnel::kGame, 0, key));
  sendAll(game.get(), "hello game");
  EXPECT_EQ(receive(game.get(), 10), "hello game");

  // The server reports accepted preambles in the order they came: kind 1 with its port for login,
  // then kind 2 with port 0 for game, both with the issued key.
  EXPECT_EQ(server.get("/dev/connections").json(),
            Json::parse(R"([{"kind":1,"port":50000,"key":")" + key +
                        R"("},{"kind":2,"port":0,"key":")" + key + R"("}])"));
}

TEST(DevServerRelay, ClosesConnectionsWithABadPreamble) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  const std::string key = server.sessionKey();
  const std::string login = tunnel::Preamble(tunnel::kLogin, 50000, key);
  // Gives a copy of the valid login preamble with one byte replaced, so that a case fails for that
  // byte alone. Offset 0 begins the magic, 4 is the version and 5 the kind.
  auto changed = [&](std::size_t at, char byte) {
    std::string preamble = login;
    preamble[at] = byte;
    return preamble;
  };
  struct Case {
    const char* name;
    bool toLogin;
    std::string preamble;
  };
  // The last two preambles are written out by hand: magic, version, kind, then port and key length
  // with the low byte first. `\x50\xC3` is 0xC350, or 50000, and `\x41\x00` is 65, one above the
  // limit. The explicit length of 10 is needed because the header holds a zero byte, which would
  // otherwise end the string. The 32 letters f have a valid key's shape and were simply never
  // issued.
  const Case cases[] = {
      {"key never issued", true, tunnel::Preamble(tunnel::kLogin, 50000, std::string(32, 'f'))},
      {"empty key", true, tunnel::Preamble(tunnel::kLogin, 50000, "")},
      {"magic", true, changed(0, 'X')},
      {"version", true, changed(4, 2)},
      {"game kind on the login port", true, changed(5, tunnel::kGame)},
      {"login without the relay's game port", true, tunnel::Preamble(tunnel::kLogin, 0, key)},
      {"game with a port", false, tunnel::Preamble(tunnel::kGame, 50000, key)},
      {"login kind on the game port", false, tunnel::Preamble(tunnel::kLogin, 50000, key)},
      {"key longer than 64 bytes", true,
       std::string("QORT\x01\x01\x50\xC3\x41\x00", 10) + std::string(65, 'a')},
      {"key that is not printable", true,
       std::string("QORT\x01\x01\x50\xC3\x02\x00", 10) + std::string("\x01\x02", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = connectLoopback(c.toLogin ? server.login : server.game);
    ASSERT_TRUE(fd);
    // The extra bytes would come back if the server took the preamble as valid, and an echo makes
    // `closedWithoutAnswer` return false.
    sendAll(fd.get(), c.preamble + "hello");
    EXPECT_TRUE(closedWithoutAnswer(fd.get()));
  }
  // Refused connections leave no entry, so the list holds nothing after the whole table has run.
  EXPECT_EQ(server.get("/dev/connections").json(), Json::array());
}

TEST(DevServerRelay, LoginOfflineRefusesConnections) {
  TestClient client;
  DevServer server(client.dir.path(), {"login-offline"});
  // A port is still announced, so a launcher can be configured as usual and meets the refusal only
  // when it connects.
  EXPECT_NE(server.login, 0);
  int error = 0;
  EXPECT_FALSE(connectLoopback(server.login, &error));
  // The exact error matters: it shows that nothing listens on the port, as opposed to a connection
  // that is accepted and then dropped.
  EXPECT_EQ(error, ECONNREFUSED);

  UniqueFd game = connectLoopback(server.game);
  ASSERT_TRUE(game) << "the game server stays up";
  sendAll(game.get(), tunnel::Preamble(tunnel::kGame, 0, server.sessionKey()) + "still here");
  EXPECT_EQ(receive(game.get(), 10), "still here");
}

// Lowers this process's soft limit of open descriptors while it lives; a program started
// meanwhile keeps the lowered limit.
class OpenFileLimit {
 public:
  // Only the soft limit goes down. The hard limit is passed on unchanged, because lowering it
  // could not be undone without privileges and the destructor would then fail to restore the old
  // value.
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{soft, saved_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time, at a moment when another setting may be in
  // force.
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Counts occurrences of `part`, which equals the number of lines as long as a line holds it once.
// The search resumes one character after the last match.
std::size_t linesHolding(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Out of descriptors, a game server waits for one to be freed instead of retrying accept in a
// busy loop (which logged a line per attempt, thousands a second), and serves again once one is.
TEST(DevServerRelay, WaitsOutALackOfDescriptorsAndAcceptsAgain) {
  TestClient client;
  std::optional<DevServer> server;
  {
    // The limit covers just the start of the server, which inherits it. It is back to normal after
    // this block, since the test itself needs 60 descriptors for its connections. The server sits
    // in an optional so that it outlives the block.
    const OpenFileLimit limit(40);  // the idle server holds about 10
    server.emplace(client.dir.path(), std::vector<std::string>{});
  }
  // The key is fetched while the server still has descriptors to spare; after the loop below, an
  // HTTP request could not be relied on.
  const std::string key = server->sessionKey();
  std::vector<UniqueFd> held;
  // Sixty connections cannot fit under a limit of 40. The connects succeed all the same, because
  // the kernel completes them in the listening queue before the server accepts them.
  for (int i = 0; i < 60; ++i) {
    held.push_back(connectLoopback(server->login));
    ASSERT_TRUE(held.back()) << "connection " << i;
  }
  const std::string exhausted = "login: accept: Too many open files";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->log().find(exhausted) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(server->log().find(exhausted), std::string::npos) << server->log();
  // Gives a busy loop time to show itself: it would add many more lines in half a second, while a
  // waiting server adds none.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(linesHolding(server->log(), exhausted), 1u) << "one line per burst, not per attempt";

  held.clear();  // the server's ends see the close and free their descriptors
  UniqueFd login = connectLoopback(server->login);
  ASSERT_TRUE(login);
  sendAll(login.get(), tunnel::Preamble(tunnel::kLogin, 50000, key));
  // An answer to a new connection proves that accepting has resumed, and that the key issued
  // before the shortage still counts.
  EXPECT_EQ(receive(login.get(), 21), "GAME 127.0.0.1 50000\n");
}

// --- the process ---

TEST(DevServerProcess, MakesADemoClientWhenNoneIsGiven) {
  TempDir cache;
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // The old value is copied because the pointer from `getenv` may no longer be valid once `setenv`
  // has run. Later the pointer is only compared with null, to tell an unset variable from an empty
  // one.
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const std::string demo = cache.path() + "/qor-demo-client";

  // Returns the published paths as a set, so that the manifests of two starts can be compared
  // without regard to order.
  auto manifestPaths = [](DevServer& server) {
    std::set<std::string> paths;
    const Json manifest = server.get("/api/patch/manifest").json();
    for (const Json& file : manifest.at("files")) {
      paths.insert(file.at("path").get<std::string>());
    }
    return paths;
  };
  std::set<std::string> first;
  {
    DevServer server("", {});
    EXPECT_EQ(server.clientDir, demo);
    first = manifestPaths(server);
  }
  for (const char* path :
       {"Veyl_usa.ini", "ZKR_Launcher.ini", "Server.ini", "Veyl.exe", "data/empty.dat"}) {
    EXPECT_TRUE(first.count(path)) << path;
  }
  EXPECT_NE(testing::readBytes(demo + "/Veyl_usa.ini").find("Exec=Veyl"), std::string::npos);
  const std::string graphics = testing::readBytes(demo + "/ZKR_Launcher.ini");
  EXPECT_NE(graphics.find("[GRAPHIC]"), std::string::npos);
  EXPECT_NE(graphics.find("SCREEN_WIDTH=1280"), std::string::npos);
  const std::string servers = testing::readBytes(demo + "/Server.ini");
  EXPECT_NE(servers.find("COUNT=2"), std::string::npos);
  EXPECT_NE(servers.find("[LAUNCHER]"), std::string::npos);
  // The word `struct` is required here, because `stat` is also the name of the function called on
  // the next line.
  struct stat game {};
  ASSERT_EQ(::stat((demo + "/Veyl.exe").c_str(), &game), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the launcher
  // execute the file.
  EXPECT_EQ(game.st_mode & 0777, 0755u);
  // Searching backwards from position 0 can match only at the very beginning, so this tests that
  // the file starts with the bash line.
  EXPECT_EQ(testing::readBytes(demo + "/Veyl.exe").rfind("#!/bin/bash\n", 0), 0u);

  // A damaged demo client is repaired on the next start.
  std::filesystem::remove(demo + "/Veyl.exe");
  testing::writeBytes(demo + "/data/world.pak", "truncated");
  {
    DevServer server("", {});
    EXPECT_EQ(manifestPaths(server), first);
  }
  EXPECT_EQ(::stat((demo + "/Veyl.exe").c_str(), &game), 0);
  // The manifest comparison looks at paths alone and would pass with the short file still in
  // place; the size shows that its content was written again.
  EXPECT_GT(std::filesystem::file_size(demo + "/data/world.pak"), 100'000u);

  // The variable belongs to the whole test process, so later tests must find it as it was. An
  // unset variable is removed again, since an empty one is a different state.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

TEST(DevServerProcess, StopsCleanlyOnSigterm) {
  TestClient client;
  DevServer server(client.dir.path(), {});
  // An open relay connection must not hold the stop up.
  UniqueFd game = connectLoopback(server.game);
  ASSERT_TRUE(game);
  sendAll(game.get(), tunnel::Preamble(tunnel::kGame, 0, server.sessionKey()));
  EXPECT_EQ(server.stop(), 0);
  // The preamble was sent without payload, so there is nothing to echo, and the end of the
  // connection must be the first thing to arrive.
  EXPECT_TRUE(closedWithoutAnswer(game.get()));
}

TEST(DevServerProcess, RefusesBadUsageAndAClientItCannotPublish) {
  {
    // Bad usage ends with exit code 2, while a client folder that cannot be published ends with 1,
    // so a script can tell them apart.
    testing::ChildProcess process({QOR_DEVSERVER_TOOL, "--scenario", "no-such-scenario"});
    EXPECT_EQ(process.wait(), 2);
    EXPECT_NE(process.err().find("unknown scenario \"no-such-scenario\""), std::string::npos);
  }
  {
    TestClient client;
    // The link's target exists and is readable, so the refusal has to come from its being a link
    // and not from a failed read.
    std::filesystem::create_symlink("/etc/passwd", client.dir.file("data/link"));
    testing::ChildProcess process({QOR_DEVSERVER_TOOL, "--client", client.dir.path(), "--api-port",
                                   "0", "--login-port", "0", "--game-port", "0"});
    EXPECT_EQ(process.wait(), 1);
    EXPECT_NE(process.err().find("\"data/link\" is a symbolic link"), std::string::npos);
    // The first output line is what tells a waiting program that the server is ready, so a start
    // that fails must print nothing there.
    EXPECT_EQ(process.out(), "");
  }
}

}  // namespace
}  // namespace qor
