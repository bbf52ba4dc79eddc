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
  };
  const Case cases[] = {
      {"refused", transportFailure(Error("GET http://m1/x: Couldn't connect to server")), true,
       true},
      {"stalled", transportFailure(errorf("GET http://m1/x: %w", kTimeout)), true, true},
      {"404", answerFailure("a.pak", answer(404)), true, true},
      {"500", answerFailure("a.pak", answer(500)), true, true},
      {"503", answerFailure("a.pak", answer(503)), true, false},
      {"403", answerFailure("a.pak", answer(403)), false, false},
      {"wrong bytes", errorf("a.pak: %w", ErrChecksumMismatch), true, true},
      {"cancelled", transportFailure(errorf("GET http://m1/x: %w", kCanceled)), false, false},
      {"disk full", Error::fromErrno("write a.pak.qorpart", ENOSPC), false, false},
      {"no permission", errorf("%w: denied", ErrNoWritePermission), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(movesToNextSource(c.err, false), c.fromMirror) << c.name;
    EXPECT_EQ(movesToNextSource(c.err, true), c.fromAPIBase) << c.name;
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
std::vector<std::string> attempts(const Sources& sources, const Error& err) {
  SourceCursor cursor(sources, 3);
  std::vector<std::string> tried{cursor.base()};
  while (cursor.failed(err) && tried.size() < 20) tried.push_back(cursor.base());
  return tried;
}

TEST(SourceCursor, EverySourceGetsItsTurn) {
  const Sources mirrored({"m1", "m2"}, "api");
  const Error refused = transportFailure(Error("refused"));
  const Error forbidden = answerFailure("a.pak", answer(403));
  const Error busy = answerFailure("a.pak", answer(503));
  using List = std::vector<std::string>;
  EXPECT_EQ(attempts(Sources("api"), refused), (List{"api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, refused), (List{"m1", "m2", "api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, forbidden), (List{"m1", "m1", "m2", "m2", "api", "api", "api"}));
  EXPECT_EQ(attempts(mirrored, busy), (List{"m1", "m2", "api", "api", "api"}));
}

}  // namespace
}  // namespace qor::patcher
