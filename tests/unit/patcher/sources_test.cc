#include "patcher/sources.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http_client.h"
#include "patcher/errors.h"

namespace qor::patcher {
namespace {

TEST(Sources, MirrorsInOrderThenTheAPIBase) {
  const Sources sources({"http://m1", "http://m2"}, "http://api");
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.base(0), "http://m1");
  EXPECT_EQ(sources.base(1), "http://m2");
  EXPECT_EQ(sources.base(2), "http://api");
  EXPECT_FALSE(sources.isAPIBase(1));
  EXPECT_TRUE(sources.isAPIBase(2));
  EXPECT_TRUE(Sources("http://api").isAPIBase(0));
}

HttpResponse answer(int status) {
  return HttpResponse{
      .status = status, .reason = std::string(httpReasonPhrase(status)), .headers = {}};
}

TEST(Sources, WhichFailuresMoveOn) {
  struct Case {
    const char* name;
    Error err;
    bool fromMirror;
    bool fromAPIBase;
    bool countsAgainst;  // towards skipping the source for the rest of the run
  };
  const Case cases[] = {
      {"refused", transportFailure(Error("GET http://m1/x: Couldn't connect to server")), true,
       true, true},
      {"stalled", transportFailure(errorf("GET http://m1/x: %w", kTimeout)), true, true, true},
      {"404", answerFailure("a.pak", answer(404)), true, true, false},
      {"500", answerFailure("a.pak", answer(500)), true, true, false},
      {"503", answerFailure("a.pak", answer(503)), true, false, false},
      {"403", answerFailure("a.pak", answer(403)), false, false, false},
      {"wrong bytes", errorf("a.pak: %w", ErrChecksumMismatch), true, true, true},
      {"cancelled", transportFailure(errorf("GET http://m1/x: %w", kCanceled)), false, false,
       false},
      {"disk full", Error::fromErrno("write a.pak.qorpart", ENOSPC), false, false, false},
      {"no permission", errorf("%w: denied", ErrNoWritePermission), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(movesToNextSource(c.err, false), c.fromMirror) << c.name;
    EXPECT_EQ(movesToNextSource(c.err, true), c.fromAPIBase) << c.name;
    EXPECT_EQ(countsAgainstSource(c.err), c.countsAgainst) << c.name;
  }
}

TEST(Sources, FailuresKeepTheirTextAndKinds) {
  EXPECT_EQ(answerFailure("a.pak", answer(404)).message(), "a.pak: 404 Not Found");
  const Error busy = answerFailure("a.pak", answer(503));
  EXPECT_TRUE(is(busy, ErrFileBeingUpdated)) << busy.message();
  const Error stalled = transportFailure(errorf("GET x: %w", kTimeout));
  EXPECT_TRUE(is(stalled, kTimeout));
  EXPECT_EQ(stalled.message(), "GET x: " + kTimeout.message());
}

// The sources of the attempts at one file, each failing with `err`, until none is left.
std::vector<std::string> attempts(Sources& sources, const Error& err) {
  SourceCursor cursor(sources, 3);
  std::vector<std::string> tried{cursor.base()};
  while (cursor.failed(err) && tried.size() < 20) tried.push_back(cursor.base());
  return tried;
}

TEST(SourceCursor, EverySourceGetsItsTurn) {
  Sources mirrored({"m1", "m2"}, "api");
  Sources alone("api");
  const Error refused = transportFailure(Error("refused"));
  const Error forbidden = answerFailure("a.pak", answer(403));
  const Error busy = answerFailure("a.pak", answer(503));
  using List = std::vector<std::string>;
  EXPECT_EQ(attempts(alone, refused), (List{"api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, refused), (List{"m1", "m2", "api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, forbidden), (List{"m1", "m1", "m2", "m2", "api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, busy), (List{"m1", "m2", "api", "api", "api"}));
}

// Three files in turn against mirrors that fail each attempt the same way: the sources of each
// file's attempts. The API base is never skipped.
TEST(SourceCursor, AMirrorThatFailedTwiceIsSkippedByTheNextFiles) {
  using List = std::vector<std::string>;
  const List both{"m1", "m2", "api", "api", "api"};
  const List apiOnly{"api", "api", "api"};
  const List twiceEach{"m1", "m1", "m2", "m2", "api", "api", "api"};
  struct Case {
    const char* name;
    Error err;
    std::vector<List> files;
  };
  const Case cases[] = {
      {"refused", transportFailure(Error("refused")), {both, both, apiOnly}},
      {"stalled", transportFailure(errorf("GET x: %w", kTimeout)), {both, both, apiOnly}},
      {"wrong bytes", errorf("a.pak: %w", ErrChecksumMismatch), {both, both, apiOnly}},
      {"404: a mirror still being filled serves what it has",
       answerFailure("a.pak", answer(404)),
       {both, both, both}},
      {"503", answerFailure("a.pak", answer(503)), {both, both, both}},
      {"403", answerFailure("a.pak", answer(403)), {twiceEach, twiceEach, twiceEach}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources({"m1", "m2"}, "api");
    for (const List& expected : c.files) EXPECT_EQ(attempts(sources, c.err), expected);
  }
}

// Another file's failures can skip the mirror a file is on: its next attempt leaves it even
// after a failure that would have stayed.
TEST(SourceCursor, LeavesAMirrorSkippedWhileItWasOnIt) {
  Sources sources({"m1", "m2"}, "api");
  const Error refused = transportFailure(Error("refused"));
  SourceCursor slow(sources, 3);
  ASSERT_EQ(slow.base(), "m1");
  for (int other = 0; other < Sources::kFailuresToSkip; ++other) {
    SourceCursor cursor(sources, 3);
    ASSERT_TRUE(cursor.failed(refused));
  }
  EXPECT_TRUE(sources.skipped(0));
  EXPECT_FALSE(sources.skipped(1));
  ASSERT_TRUE(slow.failed(answerFailure("a.pak", answer(403))));
  EXPECT_EQ(slow.base(), "m2");
  EXPECT_EQ(SourceCursor(sources, 3).base(), "m2") << "a new file starts past it";
}

}  // namespace
}  // namespace qor::patcher
