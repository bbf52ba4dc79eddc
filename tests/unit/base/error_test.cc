/*
 * Pins down how errors carry an identity that is separate from their text. `is` finds a kind by
 * the error it came from, through wrapping, copying and joining, while equal texts count for
 * nothing. The errno cases then check that a system failure gets its kind, its number and its
 * wording in `fromErrno`, so that callers can ask for the kind and need not parse messages.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace qor {
namespace {

const Error kSomeKind("some kind");

TEST(Error, KindIsRecognisedThroughAnyDepthOfWrapping) {
  const Error once = errorf("layer one: %w", kSomeKind);
  // Since `once` is a wrapper itself, `twice` has to match both the middle error and the kind at
  // the bottom.
  const Error twice = errorf("layer two: %w", once);
  EXPECT_EQ(twice.message(), "layer two: layer one: some kind");
  EXPECT_TRUE(is(twice, kSomeKind));
  EXPECT_TRUE(is(twice, once));
  EXPECT_FALSE(is(twice, kCanceled));
}

TEST(Error, ValueVerbCopiesTextButNotIdentity) {
  // %v takes over only the text; %w would also have kept kSomeKind reachable for `is`.
  const Error copied = errorf("context: %v", kSomeKind);
  EXPECT_EQ(copied.message(), "context: some kind");
  EXPECT_FALSE(is(copied, kSomeKind));
}

TEST(Error, ErrorsWithEqualTextsAreDifferentKinds) {
  EXPECT_FALSE(is(Error("some kind"), kSomeKind));
}

TEST(Error, CopiesShareIdentity) {
  const Error copy = kSomeKind;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(is(copy, kSomeKind));
}

TEST(Error, FromErrnoClassifiesAtTheEdge) {
  struct Case {
    int errnum;
    const Error* kind;
  };
  // ENOTDIR counts as missing too: a path that runs through a plain file leads to nothing.
  const Case cases[] = {
      {ENOENT, &kNotExist}, {ENOTDIR, &kNotExist}, {ETIMEDOUT, &kTimeout}, {ECANCELED, &kCanceled}};
  for (const Case& c : cases) {
    // The extra layer shows that both the kind and the errno are still found below a wrapper.
    const Error err = errorf("outer: %w", Error::fromErrno("open x", c.errnum));
    EXPECT_TRUE(is(err, *c.kind)) << c.errnum;
    EXPECT_EQ(sysErrno(err), c.errnum);
  }
  const Error refused = Error::fromErrno("connect", ECONNREFUSED);
  EXPECT_FALSE(is(refused, kNotExist));
}

// The network's errno values read alike on every system, also where the C runtime has no text for
// them (Windows' has none for most).
TEST(Error, FromErrnoNamesTheNetworksFailures) {
  struct Case {
    int errnum;
    const char* message;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connect: Connection refused"},
      {ECONNRESET, "connect: Connection reset by peer"},
      {ETIMEDOUT, "connect: Connection timed out"},
      {ECANCELED, "connect: Operation canceled"},
      {EADDRINUSE, "connect: Address already in use"},
      {ENETUNREACH, "connect: Network is unreachable"},
      {EHOSTUNREACH, "connect: No route to host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error::fromErrno("connect", c.errnum).message(), c.message) << c.errnum;
  }
}

TEST(Error, JoinKeepsEveryErrorRecognisable) {
  const Error other("other");
  const Error joined = join({kSomeKind, other});
  EXPECT_EQ(joined.message(), "some kind\nother");
  EXPECT_TRUE(is(joined, kSomeKind));
  EXPECT_TRUE(is(joined, other));
}

}  // namespace
}  // namespace qor
