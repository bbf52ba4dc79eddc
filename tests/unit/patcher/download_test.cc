/*
 * Runs Download against a test server and a temporary folder, and judges it by the files left on
 * disk, the ranges asked for, the bytes reported and the error returned. Bytes gather in a partial
 * file, the target's name plus ".qorpart"; a later attempt or call can resume it with a Range
 * request, the digest decides whether it is good, and a rename puts it in place. Server trouble
 * comes from setFault, disk trouble from hooks put into fileOps(). Those hooks outlive the test
 * that sets them, so they are restored before an ASSERT can return early.
 */
#include "patcher/download.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "support/patch_server.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// 36 bytes, 10 digits and 26 letters, with no byte repeated: a piece put at the wrong offset
// changes the digest, and a kept prefix of 10 leaves exactly 26 to fetch.
const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

// One published release and an empty folder to download it into. A path in the manifest is also
// the path below root, so local() serves for finished files and, with the suffix added, for
// partial ones.
struct Fixture {
  PatchServer server;
  TempDir root;
  HttpClient http;
  // Sum of what the progress callback was given, over all the calls made through download().
  std::int64_t reported = 0;

  Fixture() { server.publish("1", {{"data/a.pak", kContent}, {"empty.dat", ""}}); }
  const File& file(std::size_t i) const { return server.manifest().Files[i]; }
  const File& pak() const { return file(0); }  // manifest paths are sorted
  std::string local(const std::string& path) const { return root.file(path); }

  // Leaves out the last argument of Download, the time limit on a silent or slow server, so its
  // default holds; FaultTable calls Download itself to pass a short one.
  Status download(const File& f, std::stop_token stop = {}) {
    return Download(
        stop, http, server.url(), root.path(), [this](std::int64_t n) { reported += n; }, f);
  }
};

// The "data" folder is not created here, unlike in the tests that plant a partial file, so this
// also shows that Download makes missing parent folders.
TEST(Download, FreshFileArrivesWhole) {
  Fixture fx;
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
  EXPECT_FALSE(std::filesystem::exists(fx.local("data/a.pak.qorpart")));
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()));
  // An empty range means that the request carried none: with nothing kept, the whole file is asked
  // for.
  EXPECT_EQ(fx.server.fileRequests("data/a.pak")[0].range, "");
}

// A partial file of 0 bytes already has the full length of an empty file, yet it is not taken as
// complete the way a full-length partial of data/a.pak is. One request is still made, and it asks
// for the whole file rather than for "bytes=0-".
TEST(Download, EmptyFileIsRequestedWithoutRange) {
  Fixture fx;
  writeBytes(fx.local("empty.dat.qorpart"), "");
  ASSERT_TRUE(fx.download(fx.file(1)));
  EXPECT_EQ(readBytes(fx.local("empty.dat")), "");
  ASSERT_EQ(fx.server.fileRequests("empty.dat").size(), 1u);
  EXPECT_EQ(fx.server.fileRequests("empty.dat")[0].range, "");
}

TEST(Download, ResumesAPartialFileWithARange) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), kContent.substr(0, 10));
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
  EXPECT_EQ(fx.server.fileRequests("data/a.pak")[0].range, "bytes=10-");
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size())) << "10 kept + 26 received";
}

TEST(Download, AWholeAnswerToARangeStartsOver) {
  Fixture fx;
  fx.server.ignoreRanges(true);
  std::filesystem::create_directories(fx.local("data"));
  // The content can only match if these ten bytes are gone: appending the whole answer to them
  // would give 46 bytes, and skipping the first ten of the answer would keep the X's.
  writeBytes(fx.local("data/a.pak.qorpart"), "XXXXXXXXXX");  // wrong bytes are cut away
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()))
      << "the resumed length is not reported when the answer starts over";
}

// With all 36 bytes kept there is nothing left to ask for, as a range from 36 would start past the
// end. The kept length is still reported, so progress reaches the file's size without any
// transfer.
TEST(Download, FullLengthPartialIsCheckedWithoutARequest) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), kContent);
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_TRUE(fx.server.fileRequests("data/a.pak").empty());
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
}

// The partial file is written only when it is this folder's own regular file, started for this
// file's digest: a link must not carry game data to a file elsewhere (a copy of the client made
// with hard links, or anything a link leads to), and bytes of another release are not resumed.
TEST(Download, OnlyTheFoldersOwnPartialFileOfThisDigestIsResumed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links, FIFOs, modes and extended attributes: Linux only";
#else
  // What stands at the partial file's path before the download starts. The first four must be
  // replaced and the file fetched whole; the last two are resumed from byte 10.
  enum class Partial { kSymlink, kHardLink, kFifo, kOtherDigest, kSameDigest, kUnrecorded };
  struct Case {
    const char* name;
    Partial partial;
    const char* range;  // of the only request
  };
  const Case cases[] = {
      {"a symlink to a file outside", Partial::kSymlink, ""},
      {"a hard link to a file outside", Partial::kHardLink, ""},
      {"a FIFO", Partial::kFifo, ""},
      {"started for another digest", Partial::kOtherDigest, ""},
      {"started for this digest", Partial::kSameDigest, "bytes=10-"},
      {"from a launcher that recorded none", Partial::kUnrecorded, "bytes=10-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    TempDir outside;
    const std::string elsewhere = outside.file("precious");
    const std::string prefix = kContent.substr(0, 10);
    // The outside file holds the right first ten bytes, so resuming through a link would still
    // produce a good download. Only the later checks on this file's content and mode would show
    // that it had been written to.
    writeBytes(elsewhere, prefix);
    ::chmod(elsewhere.c_str(), 0600);
    const std::string partial = fx.local("data/a.pak.qorpart");
    std::filesystem::create_directories(fx.local("data"));
    // Stores a digest in the partial file's extended attribute, where Download looks for the
    // release it was started for. The file must exist already. An ASSERT inside a lambda leaves
    // only the lambda, so a failure here is recorded but the case runs on.
    auto record = [&](const std::string& digest) {
      ASSERT_EQ(
          ::setxattr(partial.c_str(), kPartialDigestAttribute, digest.data(), digest.size(), 0), 0);
    };
    switch (c.partial) {
      case Partial::kSymlink:
        std::filesystem::create_symlink(elsewhere, partial);
        break;
      case Partial::kHardLink:
        std::filesystem::create_hard_link(elsewhere, partial);
        // The digest is the right one, so the second link is all that sets this case apart from
        // kSameDigest. The attribute belongs to the inode and is therefore visible under both
        // names.
        record(fx.pak().SHA256);
        break;
      case Partial::kFifo:
        // Opening a FIFO for writing normally blocks until a reader appears, and there is none
        // here, so a download that simply opened the path would hang.
        ASSERT_EQ(::mkfifo(partial.c_str(), 0644), 0);
        break;
      case Partial::kOtherDigest:
        // These bytes are a correct start of the file; only the recorded digest tells the download
        // not to resume them.
        writeBytes(partial, prefix);
        record(std::string(64, '0'));
        break;
      case Partial::kSameDigest:
        writeBytes(partial, prefix);
        record(fx.pak().SHA256);
        break;
      case Partial::kUnrecorded:
        writeBytes(partial, prefix);
        break;
    }

    ASSERT_TRUE(fx.download(fx.pak()));
    const auto requests = fx.server.fileRequests("data/a.pak");
    // A partial file that is refused costs no attempt: it is replaced before the first request,
    // which then asks for the whole file.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, c.range);
    EXPECT_FALSE(std::filesystem::is_symlink(fx.local("data/a.pak")));
    EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
    // A count of 1 shows that the finished file is a new inode, not the outside file moved into
    // place under another name.
    EXPECT_EQ(std::filesystem::hard_link_count(fx.local("data/a.pak")), 1u);
    EXPECT_EQ(readBytes(elsewhere), prefix) << "the file outside is left as it was";
    EXPECT_EQ(std::filesystem::status(elsewhere).permissions(), std::filesystem::perms(0600))
        << "nor its permissions";
  }
#endif
}

// The digest comes from the bytes as they are written, and from the kept ones read once when
// an answer resumes them: the partial file is never opened again to be read back, and the
// verdict is the one a read-back would give.
TEST(Download, JudgesTheBytesAsTheyArriveWithoutReadingThemBack) {
  struct Case {
    const char* name;
    std::optional<std::string> kept;  // the partial file found before the download
    bool ignoreRanges;
    std::vector<std::string> ranges;  // asked for, request by request
  };
  // In the third case ten X's and bytes 10 to 35 add up to the right length but the wrong digest,
  // so a second request without a range follows. In the fourth the server ignores the range and
  // sends everything, which replaces the X's within the same answer, so one request is enough.
  const Case cases[] = {
      {"nothing kept", std::nullopt, false, {""}},
      {"a good start kept: resumed", kContent.substr(0, 10), false, {"bytes=10-"}},
      {"a wrong start kept: resumed, judged wrong, fetched whole",
       std::string(10, 'X'),
       false,
       {"bytes=10-", ""}},
      {"a wrong start kept, the answer starts over", std::string(10, 'X'), true, {"bytes=10-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.server.ignoreRanges(c.ignoreRanges);
    std::filesystem::create_directories(fx.local("data"));
    if (c.kept) writeBytes(fx.local("data/a.pak.qorpart"), *c.kept);
    const auto savedOpen = fileOps().openForRead;
    std::atomic<int> opened = 0;
    // Counts the opens for reading and passes them on to the saved function, so the download
    // behaves as usual.
    fileOps().openForRead = [&](const std::string& p) {
      ++opened;
      return savedOpen(p);
    };
    Status done = fx.download(fx.pak());
    // Restored before the ASSERT below: an early return would leave a hook that refers to locals
    // of this iteration.
    fileOps().openForRead = savedOpen;
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
    std::vector<std::string> ranges;
    for (const auto& r : fx.server.fileRequests("data/a.pak")) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(opened, 0);
  }
}

// Three attempts in all, but only two requests. The first attempt judges the 36 planted X's
// without asking the server, and the next two each receive 36 Y's. Both fakes have the right
// length, so it is the digest alone that rejects them, and the last failure leaves neither a
// partial nor a finished file.
TEST(Download, CorruptCopiesAreRetriedThriceFromByteZero) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), std::string(kContent.size(), 'X'));
  fx.server.setFault(
      "data/a.pak", [](const testing::PatchRequest&, testing::PatchResponse& res, int) {
        res.set_content(std::string(kContent.size(), 'Y'), "application/octet-stream");
        return true;
      });
  Status done = fx.download(fx.pak());
  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), ErrChecksumMismatch));
  EXPECT_EQ(done.error().message(), "data/a.pak: patcher: checksum mismatch");
  const auto requests = fx.server.fileRequests("data/a.pak");
  ASSERT_EQ(requests.size(), 2u) << "the full-length partial is checked without a request first";
  for (const auto& r : requests) EXPECT_EQ(r.range, "");
  EXPECT_FALSE(std::filesystem::exists(fx.local("data/a.pak.qorpart")));
  EXPECT_FALSE(std::filesystem::exists(fx.local("data/a.pak")));
}

// A 503 means that the file is being replaced on the server and ends the download after one
// request, while a 404 uses up all three attempts. Neither answer says anything against the four
// bytes already kept, so they stay for a later resume.
TEST(Download, StatusFailures) {
  struct Case {
    int status;
    std::size_t requests;
    const char* message;
    // Null where the error has no kind of its own to compare; the message is then the only check.
    const Error* kind;
  };
  const Case cases[] = {
      {503, 1, "data/a.pak: patcher: file being updated on the server", &ErrFileBeingUpdated},
      {404, 3, "data/a.pak: 404 Not Found", nullptr},
  };
  for (const Case& c : cases) {
    Fixture fx;
    std::filesystem::create_directories(fx.local("data"));
    writeBytes(fx.local("data/a.pak.qorpart"), "0123");
    fx.server.setFault("data/a.pak",
                       [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
                         res.status = c.status;
                         return true;
                       });
    Status done = fx.download(fx.pak());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(is(done.error(), *c.kind));
    }
    EXPECT_EQ(fx.server.fileRequests("data/a.pak").size(), c.requests);
    EXPECT_EQ(readBytes(fx.local("data/a.pak.qorpart")), "0123") << "the partial file is kept";
  }
}

// One file against a service that misbehaves; each case ends within a few seconds, whatever
// the service does, with the partial file never longer than the file.
TEST(Download, FaultTable) {
  std::string big(100000, 'b');
  // Every seventh byte is replaced by a letter that depends on its offset: 'a' at 0, 'h' at 7, 'o'
  // at 14. Bytes written 1,000 too early or too late therefore spoil the digest, which a run of
  // equal bytes would not show.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  // Limits both complete silence and the time spent below the minimum speed; both messages in the
  // table quote it.
  constexpr auto kStall = 300ms;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and get the server and
    // the content as arguments. The Fault they return may hold state, such as how many times it
    // still has to act.
    PatchServer::Fault (*fault)(PatchServer&, const std::string& content);
    bool ok;
    const Error* kind;                // of the failure
    const char* message;              // of the failure
    std::vector<std::string> ranges;  // asked for, request by request
    // Bytes reported: those written, and a full-length partial file once more when an attempt
    // finds it (verify then judges it without a request).
    std::int64_t maxReported;
  };
  // The reported limits assume that a resumed attempt counts its kept bytes again. With 1,000
  // bytes and then silence each time, the attempts report 1,000, then 1,000 kept and 1,000 new,
  // then 2,000 kept and 1,000 new: 6,000 at most. The trickle of 100 bytes every 20 ms is about
  // 5,000 bytes/s, under the required 8,192, although no single gap comes near 300 ms.
  const Case cases[] = {
      {"headers, then silence",
       [](PatchServer& server, const std::string&) { return server.silenceAfter(0); },
       false,
       &kTimeout,
       "i/o timeout (no data received for 300ms)",
       {"", "", ""},
       0},
      {"1,000 bytes, then silence, every time: each attempt resumes",
       [](PatchServer& server, const std::string&) { return server.silenceAfter(1000); },
       false,
       &kTimeout,
       "i/o timeout (no data received for 300ms)",
       {"", "bytes=1000-", "bytes=2000-"},
       1000 + 2000 + 3000},
      {"1,000 bytes, then silence, once: the next attempt resumes and succeeds",
       [](PatchServer& server, const std::string&) { return server.silenceAfter(1000, 1); },
       true,
       nullptr,
       "",
       {"", "bytes=1000-"},
       1000 + 100000},
      {"the file followed by 10 MiB more: stops at the size and the copy is good",
       [](PatchServer&, const std::string& content) {
         return PatchServer::overlong(content, 10 << 20);
       },
       true,
       nullptr,
       "",
       {""},
       100000 + 100000},
      // Judged at once, so that each attempt starts clean rather than take a wrong copy that
      // another source would be blamed for.
      {"10 MiB of something else: stops at the size in every attempt",
       [](PatchServer&, const std::string&) { return PatchServer::overlong("", 10 << 20); },
       false,
       &ErrChecksumMismatch,
       "big.bin: patcher: checksum mismatch (answer longer than 100000 bytes)",
       {"", "", ""},
       3 * 100000},
      {"100 bytes every 20 ms, never silent: too slow, and each attempt resumes",
       [](PatchServer& server, const std::string&) { return server.trickle(100, 20ms); },
       false,
       &kTimeout,
       "i/o timeout (under 8192 bytes/s for 300ms)",
       {"", "bytes=*", "bytes=*"},
       3 * 100000},
      {"100 bytes every 20 ms, once: the next attempt resumes and succeeds",
       [](PatchServer& server, const std::string&) { return server.trickle(100, 20ms, 1); },
       true,
       nullptr,
       "",
       {"", "bytes=*"},
       2 * 100000},
      // The bytes of another offset are never written, and the next attempt starts clean.
      {"1,000 bytes, then silence; then a 206 from byte 0 to a range from 1,000",
       [](PatchServer& server, const std::string& content) -> PatchServer::Fault {
         // The request without a range gets 1,000 bytes and then silence, the ranged one gets the
         // mislabelled 206. The third request has no range again, and as the stall was set to
         // happen once, the file then arrives normally. The outer return type is spelled out
         // because the inner lambda's own type would not fit the pointer in Case.
         return [stall = server.silenceAfter(1000, 1), content](
                    const testing::PatchRequest& req, testing::PatchResponse& res, int attempt) {
           if (req.ranges.empty()) return stall(req, res, attempt);
           PatchServer::sendWhole(res, content);
           res.status = 206;
           res.set_header("Content-Range", "bytes 0-99999/100000");
           return true;
         };
       },
       true,
       nullptr,
       "",
       {"", "bytes=1000-", ""},
       1000 + 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchServer server;
    server.publish("1", {{"big.bin", big}});
    server.setFault("big.bin", c.fault(server, big));
    TempDir root;
    HttpClient http;
    std::int64_t reported = 0;
    const auto began = std::chrono::steady_clock::now();
    Status done = Download(
        {}, http, server.url(), root.path(), [&](std::int64_t n) { reported += n; },
        server.manifest().Files[0], kStall);
    // Wide enough for three attempts of 300 ms and the work around them, yet short enough to catch
    // a transfer that waits on the service without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

    EXPECT_EQ(static_cast<bool>(done), c.ok) << (done ? "" : done.error().message());
    if (!done && c.kind) {
      EXPECT_TRUE(is(done.error(), *c.kind)) << done.error().message();
      const std::string message = done.error().message();
      // Compares only the end of the message, as some expected texts leave out what comes before.
      // An expected text of 40 characters against a message of 60 starts at 20; the min keeps the
      // subtraction from wrapping when the message is the shorter one.
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), std::strlen(c.message))),
                c.message);
    } else if (done) {
      EXPECT_EQ(readBytes(root.file("big.bin")), big);
    }
    // An expected range ending in "*" stands for any with what comes before it.
    std::vector<std::string> ranges;
    const auto requests = server.fileRequests("big.bin");
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // A request beyond the expected ones is compared with "" and keeps its real range, so the
      // list grows longer than c.ranges and the check below fails. "bytes=*" is for the trickle,
      // where the resume offset depends on timing; an empty range does not match it, so starting
      // over would still be noticed.
      const std::string& expected = i < c.ranges.size() ? c.ranges[i] : "";
      ranges.push_back(expected.ends_with('*') && requests[i].range.starts_with(
                                                      expected.substr(0, expected.size() - 1))
                           ? expected
                           : requests[i].range);
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_LE(reported, c.maxReported) << "the partial file never grows past the size";
    if (std::filesystem::exists(root.file("big.bin.qorpart"))) {
      EXPECT_LE(std::filesystem::file_size(root.file("big.bin.qorpart")), big.size());
    }
  }
}

// A complete partial file may come from an earlier run that ended before its data reached the
// disk. If it were renamed first, a power cut could leave the final name on a file with missing
// content, so the flush has to come before the rename even when nothing was downloaded.
TEST(Download, AFullLengthPartialIsFlushedBeforeItIsRenamed) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), kContent);
  // The whole table is copied because two hooks are replaced. They call through this copy; calling
  // fileOps() from inside would run the hook again without end.
  const FileOps saved = fileOps();
  std::vector<std::string> steps;
  // qor::File is the open file handle. Plain File in this namespace is the manifest entry, hence
  // the qualified name.
  fileOps().flush = [&](qor::File& file, const std::string& path) {
    steps.push_back("flush " + path);
    return saved.flush(file, path);
  };
  fileOps().renameFile = [&](const std::string& from, const std::string& to) {
    steps.push_back("rename " + from);
    return saved.renameFile(from, to);
  };
  Status done = fx.download(fx.pak());
  fileOps() = saved;
  ASSERT_TRUE(done) << done.error().message();
  const std::string partial = fx.local("data/a.pak.qorpart");
  EXPECT_EQ(steps, (std::vector<std::string>{"flush " + partial, "rename " + partial}));
  EXPECT_TRUE(fx.server.fileRequests("data/a.pak").empty());
}

TEST(Download, UnsafePathTouchesNothing) {
  Fixture fx;
  // A copy of a valid entry, so the path is the only thing that can be refused. The check comes
  // before any network use: the server sees no request at all.
  File evil = fx.pak();
  evil.Path = "../evil";
  Status done = fx.download(evil);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "patcher: unsafe path \"../evil\"");
  EXPECT_TRUE(fx.server.requests().empty());
}

// A destination that stays busy is tried five times with a pause of 200 ms after every failure,
// the last included: four pauses would take only 0.8 s and miss the limit of 1 s below. The
// download is not repeated, since the copy is already verified and a later call can use it without
// a request.
TEST(Download, DestinationHeldOpenIsInUseAfterFiveRenames) {
  Fixture fx;
  const auto saved = fileOps().renameFile;
  std::atomic<int> renames = 0;
  fileOps().renameFile = [&](const std::string& from, const std::string&) -> Status {
    ++renames;
    return fail(Error::fromErrno("rename " + from, EBUSY));
  };
  const auto began = std::chrono::steady_clock::now();
  Status done = fx.download(fx.pak());
  const auto took = std::chrono::steady_clock::now() - began;
  fileOps().renameFile = saved;

  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), ErrFileInUse));
  EXPECT_EQ(done.error().message(), fx.local("data/a.pak") + ": patcher: file in use (rename " +
                                        fx.local("data/a.pak.qorpart") +
                                        ": Device or resource busy)");
  EXPECT_EQ(renames, 5);
  EXPECT_GE(took, 1s) << "five pauses of 200 ms";
  EXPECT_EQ(readBytes(fx.local("data/a.pak.qorpart")), kContent) << "the verified copy stays";
  EXPECT_EQ(fx.server.fileRequests("data/a.pak").size(), 1u) << "a failed rename is final";
}

// The same EACCES means different things by where it arises: from a rename inside a writable
// folder it is a file in use, from opening a file for writing it is a missing permission.
TEST(Download, PermissionFailuresAreClassified) {
  Fixture fx;
  const auto saved = fileOps().renameFile;
  fileOps().renameFile = [&](const std::string& from, const std::string&) -> Status {
    return fail(Error::fromErrno("rename " + from, EACCES));
  };
  Status done = fx.download(fx.pak());
  fileOps().renameFile = saved;
  ASSERT_FALSE(done);
  // The folder itself is writable, so a denied rename is a file held by someone else.
  EXPECT_TRUE(is(done.error(), ErrFileInUse));

  const Error denied = writeErr(Error::fromErrno("open x", EACCES));
  EXPECT_TRUE(is(denied, ErrNoWritePermission));
  EXPECT_EQ(denied.message(), "patcher: no write permission: open x: Permission denied");
  // An error that is not about permissions, here a full disk, passes through writeErr unchanged,
  // so its cause is not hidden behind a wrong kind.
  const Error full = Error::fromErrno("write x", ENOSPC);
  EXPECT_TRUE(writeErr(full).sameAs(full));
}

// The server sends 10 of the 36 announced bytes and then holds the connection open. The canceller
// waits until those 10 are on disk before it asks for the stop, so the stop falls in the middle of
// a transfer and the length of the kept partial file is known exactly.
TEST(Download, StopEndsATransferAtOnceAndKeepsThePartialFile) {
  Fixture fx;
  std::atomic<bool> release = false;
  fx.server.setFault(
      "data/a.pak", [&](const testing::PatchRequest&, testing::PatchResponse& res, int) {
        // A length rather than chunks: every client hands over the first bytes as they come.
        res.set_content_provider(kContent.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, testing::PatchSink& sink) {
                                   // The first call sends the ten bytes; the next one starts at
                                   // offset 10 and waits for release, then returns false to end
                                   // the answer unfinished.
                                   if (offset == 0) return sink.write("0123456789", 10);
                                   while (!release) std::this_thread::sleep_for(5ms);
                                   return false;
                                 });
        return true;
      });
  std::stop_source stop;
  std::thread canceller([&] {
    // The order of the two conditions matters: file_size throws when the file is missing, and an
    // exception that leaves a thread's function ends the program.
    while (!std::filesystem::exists(fx.local("data/a.pak.qorpart")) ||
           std::filesystem::file_size(fx.local("data/a.pak.qorpart")) < 10) {
      std::this_thread::sleep_for(2ms);
    }
    stop.request_stop();
  });
  Status done = fx.download(fx.pak(), stop.get_token());
  // Joining and releasing both come before the first ASSERT. Destroying a thread that is still
  // joinable terminates the program, and the server's provider stays in its sleep loop until
  // release is set.
  canceller.join();
  release = true;
  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), kCanceled)) << done.error().message();
  EXPECT_EQ(fx.server.fileRequests("data/a.pak").size(), 1u) << "cancellation is never retried";
  EXPECT_EQ(readBytes(fx.local("data/a.pak.qorpart")), "0123456789");
}

TEST(Download, PermissionsOfTheFilePutInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and FIFOs: Linux only";
#else
  TempDir dir;
  struct Case {
    const char* content;
    // An int because mode_t is unsigned on Linux and could not hold the -1.
    int existingMode;  // -1: no file there yet
    mode_t expected;
  };
  // A new file becomes executable when it starts like a script or an ELF binary and gets 0644
  // otherwise, even for "MZ". An existing regular file passes on its mode whatever the new content
  // is: 0700 stays for plain data, 0600 for a script. The ELF literal is split because 'E' is a
  // hex digit and would be read as part of the \x7f escape.
  const Case cases[] = {
      {"#!/bin/sh\n", -1, 0755},
      {"\x7f"
       "ELF\x02",
       -1, 0755},
      {"MZ\x90", -1, 0644},
      {"plain data", -1, 0644},
      {"plain data", 0700, 0700},
      {"#!/bin/sh\n", 0600, 0600},
  };
  for (const Case& c : cases) {
    writeBytes(dir.file("part"), c.content);
    // Removed each time so that a mode left by the case before cannot pass for an existing file's.
    std::filesystem::remove(dir.file("dest"));
    if (c.existingMode >= 0) {
      writeBytes(dir.file("dest"), "old");
      ::chmod(dir.file("dest").c_str(), static_cast<mode_t>(c.existingMode));
    }
    EXPECT_EQ(modeFor(dir.file("part"), dir.file("dest")), c.expected) << c.content;
  }
  // A FIFO's permissions say nothing of the file that replaces it.
  std::filesystem::remove(dir.file("dest"));
  // Its mode of 0600 differs from the 0755 a new script gets, so the result shows which of the two
  // was used.
  ASSERT_EQ(::mkfifo(dir.file("dest").c_str(), 0600), 0);
  writeBytes(dir.file("part"), "#!/bin/sh\n");
  EXPECT_EQ(modeFor(dir.file("part"), dir.file("dest")), 0755);
  Fixture fx;
  // The new release holds only "game", so that is entry 0 now, and fx.pak() would name it too. The
  // download then shows that the mode worked out by modeFor really ends up on the file in place.
  fx.server.publish("2", {{"game", "#!/bin/sh\nexit 0\n"}});
  ASSERT_TRUE(fx.download(fx.file(0)));
  EXPECT_EQ(std::filesystem::status(fx.local("game")).permissions(), std::filesystem::perms(0755));
#endif
}

}  // namespace
}  // namespace qor::patcher
