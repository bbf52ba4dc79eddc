#include "patcher/delta.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/download.h"
#include "patcher/errors.h"
#include "patcher/rate_limit.h"
#include "patcher/update.h"
#include "support/patch_server.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using namespace std::chrono_literals;
using testing::PatchServer;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

constexpr std::int64_t kOldSize = 10 << 20;
const std::string kPath = "data/big.pak";

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8 && i + b < size; ++b)
      out[i + b] = static_cast<char>(word >> 8 * b);
  }
  return out;
}

const std::string& oldContent() {
  static const std::string content = randomBytes(kOldSize, 1);
  return content;
}

// The old copy at the destination, the new release on the server with its chunk list.
struct Fixture {
  PatchServer server;
  TempDir root;
  HttpClient http;
  std::string newContent;
  std::int64_t transferred = 0;
  std::int64_t reused = 0;

  explicit Fixture(std::string content) : newContent(std::move(content)) {
    server.publish("2", {{kPath, newContent}});
    server.publishChunkLists();
    std::filesystem::create_directories(root.file("data"));
    writeBytes(dest(), oldContent());
  }
  const File& file() const { return server.manifest().Files[0]; }
  std::string dest() const { return root.file(kPath); }
  std::string partial() const { return dest() + std::string(kPartialSuffix); }
  std::string url() const { return server.url(); }

  DeltaTarget target() {
    return DeltaTarget{url(),
                       dest(),
                       partial(),
                       &file(),
                       [this](std::int64_t n) { transferred += n; },
                       [this](std::int64_t n) { reused += n; }};
  }
  Result<Received> delta(std::stop_token stop = {}) { return fetchDelta(stop, http, target()); }
  Result<Received> deltaOrWhole(std::stop_token stop = {}) {
    return fetchPartOrDelta(stop, http, target());
  }
  // The partial file is the new release, as the caller's check judges it.
  void expectBuilt(const Result<Received>& got) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(verify(partial(), file(), *got));
    EXPECT_TRUE(readBytes(partial()) == newContent) << "the partial file is not the new release";
  }
  std::int64_t asked() { return server.bytesAsked(kPath); }
  std::size_t rangeRequests() { return server.fileRequests(kPath).size(); }
};

std::string overwrite(std::string s, std::size_t at, std::size_t length, std::uint64_t seed) {
  s.replace(at, length, randomBytes(length, seed));
  return s;
}

struct ChangeCase {
  const char* name;
  std::function<std::string()> make;
  std::int64_t changed;  // bytes of the new file that are not in the old copy
  int sites;             // places where they lie
};

// Each change costs its own bytes plus at most the chunks it touches, each side of it.
TEST(Delta, FetchesOnlyWhatChanged) {
  const std::vector<ChangeCase> cases = {
      {"edits in place",
       [] {
         std::string s = overwrite(oldContent(), 1 << 20, 1000, 2);
         s = overwrite(s, 5 << 20, 4000, 3);
         return overwrite(s, 9 << 20, 100, 4);
       },
       5100, 3},
      {"an insertion near the start",
       [] { return std::string(oldContent()).insert(100, randomBytes(5000, 5)); }, 5000, 1},
      {"truncated", [] { return oldContent().substr(0, 9 << 20); }, 0, 1},
      {"extended", [] { return oldContent() + randomBytes(1 << 20, 6); }, 1 << 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.make());
    fx.expectBuilt(fx.delta());
    const std::int64_t asked = fx.asked();
    EXPECT_GE(asked, c.changed);
    EXPECT_LE(asked, c.changed + c.sites * 2 * kChunkMax);
    EXPECT_EQ(fx.transferred, asked) << "progress counts the bytes transferred";
    EXPECT_EQ(fx.transferred + fx.reused, fx.file().Size) << "and the rest as reused";
    for (const auto& r : fx.server.fileRequests(kPath)) {
      EXPECT_TRUE(r.range.starts_with("bytes=") && !r.range.ends_with("-")) << r.range;
    }
  }
}

TEST(Delta, AdjacentMissingChunksGoInOneRange) {
  // 1 MiB replaced: several chunks in a row, one request.
  Fixture fx(overwrite(oldContent(), 3 << 20, 1 << 20, 7));
  fx.expectBuilt(fx.delta());
  ASSERT_EQ(fx.rangeRequests(), 1u);
}

TEST(Delta, AnOldCopyWithNothingToReuseIsLeftToTheWholeDownload) {
  Fixture fx(oldContent());
  writeBytes(fx.dest(), randomBytes(1 << 20, 8));
  // What a whole download left is resumed exactly, not cut back to a chunk's start.
  const std::size_t kept = (2 << 20) + 12345;
  writeBytes(fx.partial(), oldContent().substr(0, kept));
  EXPECT_FALSE(fx.delta());
  EXPECT_EQ(fx.rangeRequests(), 0u);
  EXPECT_EQ(readBytes(fx.partial()).size(), kept) << "the partial file is left as it was";
  fx.expectBuilt(fx.deltaOrWhole());
  ASSERT_EQ(fx.rangeRequests(), 1u);
  EXPECT_EQ(fx.server.fileRequests(kPath)[0].range, "bytes=" + std::to_string(kept) + "-");
}

// Faults the delta must not survive: each ends in the whole-file download, which ends verified.
struct FallbackCase {
  const char* name;
  std::function<void(Fixture&)> arrange;
};

PatchServer::Fault onAttempt(int which, PatchServer::Fault fault) {
  return [which, fault](const testing::PatchRequest& req, testing::PatchResponse& res,
                        int attempt) { return attempt == which && fault(req, res, attempt); };
}

// Three edits far apart: three ranges, so that a fault can hit the second.
std::string threeEdits() {
  std::string s = overwrite(oldContent(), 1 << 20, 1000, 2);
  s = overwrite(s, 5 << 20, 1000, 3);
  return overwrite(s, 9 << 20, 1000, 4);
}

TEST(Delta, AnyFailureFallsBackToTheWholeFile) {
  const std::vector<FallbackCase> cases = {
      {"no chunk list", [](Fixture& fx) { fx.server.setChunkList(kPath, ""); }},
      {"an unreadable chunk list", [](Fixture& fx) { fx.server.setChunkList(kPath, "{}"); }},
      {"a list of another version",
       [](Fixture& fx) {
         fx.server.setChunkList(kPath, encodeChunkList(PatchServer::chunkListOf(oldContent())));
       }},
      {"a list past its size cap",
       [](Fixture& fx) {
         std::string text = encodeChunkList(PatchServer::chunkListOf(fx.newContent));
         text.append(static_cast<std::size_t>(maxChunkListBytes(fx.file().Size)), ' ');
         fx.server.setChunkList(kPath, text);
       }},
      {"a list whose chunks lie",
       [](Fixture& fx) {
         ChunkList list = PatchServer::chunkListOf(fx.newContent);
         for (auto& chunk : list.Chunks) chunk.SHA256 = std::string(64, 'a');
         fx.server.setChunkList(kPath, encodeChunkList(list));
       }},
      {"a 500 on the second range",
       [](Fixture& fx) {
         fx.server.setFault(kPath, onAttempt(2, [](const auto&, auto& res, int) {
                              res.status = 500;
                              return true;
                            }));
       }},
      {"the connection cut in the second range",
       [](Fixture& fx) {
         fx.server.setFault(kPath, onAttempt(2, [](const auto&, auto& res, int) {
                              res.status = 206;
                              res.set_chunked_content_provider(
                                  "application/octet-stream",
                                  [](std::size_t sent, testing::PatchSink& sink) {
                                    if (sent > 0) return false;
                                    return sink.write("0123456789", 10);
                                  });
                              return true;
                            }));
       }},
      {"received bytes that do not match their chunk",
       [](Fixture& fx) {
         fx.server.setFault(kPath,
                            onAttempt(1, [&fx](const testing::PatchRequest& req, auto& res, int) {
                              const auto [from, to] = req.ranges[0];
                              res.status = 206;
                              res.set_header("Content-Range", "bytes " + std::to_string(from) +
                                                                  "-" + std::to_string(to) + "/" +
                                                                  std::to_string(fx.file().Size));
                              PatchServer::sendWhole(
                                  res, std::string(static_cast<std::size_t>(to - from + 1), 'X'));
                              res.status = 206;
                              return true;
                            }));
       }},
      {"a whole body for a range", [](Fixture& fx) { fx.server.ignoreRanges(true); }},
      {"a wrong Content-Range",
       [](Fixture& fx) {
         fx.server.setFault(
             kPath, onAttempt(1, [&fx](const testing::PatchRequest& req, auto& res, int) {
               const auto [from, to] = req.ranges[0];
               res.status = 206;
               res.set_header("Content-Range", "bytes " + std::to_string(from + 1) + "-" +
                                                   std::to_string(to + 1) + "/" +
                                                   std::to_string(fx.file().Size));
               PatchServer::sendWhole(
                   res, fx.newContent.substr(static_cast<std::size_t>(from + 1),
                                             static_cast<std::size_t>(to - from + 1)));
               res.status = 206;
               return true;
             }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(threeEdits());
    c.arrange(fx);
    EXPECT_FALSE(fx.delta()) << "the delta itself fails";
    ::unlink(fx.partial().c_str());
    fx.server.clearRequests();
    fx.expectBuilt(fx.deltaOrWhole());
    const auto requests = fx.server.fileRequests(kPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().range.empty() || requests.back().range.ends_with("-"))
        << "the last request is the whole download: " << requests.back().range;
  }
}

TEST(Delta, AFallbackResumesFromWhatTheDeltaBuilt) {
  Fixture fx(threeEdits());
  fx.server.setFault(kPath, onAttempt(2, [](const auto&, auto& res, int) {
                       res.status = 500;
                       return true;
                     }));
  fx.expectBuilt(fx.deltaOrWhole());
  const auto requests = fx.server.fileRequests(kPath);
  ASSERT_EQ(requests.size(), 3u);  // the first range, the failing second, the rest
  EXPECT_TRUE(requests[2].range.ends_with("-"));
  EXPECT_NE(requests[2].range, "bytes=0-") << "the chunks built before the failure are kept";
  EXPECT_LT(fx.asked(), fx.file().Size);
}

TEST(Delta, StopsAtTheAskedEndOfALongerAnswer) {
  Fixture fx(threeEdits());
  fx.server.setFault(kPath, [&fx](const testing::PatchRequest& req, auto& res, int) {
    const auto [from, to] = req.ranges[0];
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                        "/" + std::to_string(fx.file().Size));
    // The asked bytes, then the rest of the file, and more.
    PatchServer::sendWhole(
        res, fx.newContent.substr(static_cast<std::size_t>(from)) + std::string(1 << 20, 'X'));
    res.status = 206;
    return true;
  });
  fx.expectBuilt(fx.delta());
  EXPECT_EQ(fx.rangeRequests(), 3u);
}

TEST(Delta, ResumesAfterAStopWithTheVerifiedPrefix) {
  Fixture fx(threeEdits());
  std::stop_source stop;
  // Stops while the second range arrives.
  int ranges = 0;
  fx.server.setFault(kPath, [&ranges, &stop](const auto&, auto&, int) {
    if (++ranges == 2) stop.request_stop();
    return false;
  });
  auto stopped = fx.deltaOrWhole(stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), kCanceled));
  const std::string kept = readBytes(fx.partial());
  EXPECT_GT(kept.size(), 1u << 20) << "the chunks up to the first change are in";
  EXPECT_TRUE(fx.newContent.starts_with(kept)) << "the partial file is a prefix of the new file";

  fx.server.setFault(kPath, nullptr);
  fx.server.clearRequests();
  fx.transferred = fx.reused = 0;
  fx.expectBuilt(fx.deltaOrWhole());
  EXPECT_LE(fx.asked(), 2 * (1000 + 2 * kChunkMax)) << "only the two changes left are fetched";
  EXPECT_EQ(fx.transferred + fx.reused, fx.file().Size)
      << "the kept prefix counts again, as for a whole download";
}

TEST(Delta, AResumedPartialFileKeepsOnlyItsChunksThatCheckOut) {
  Fixture fx(threeEdits());
  // A prefix of the new file, then bytes that are not.
  writeBytes(fx.partial(), fx.newContent.substr(0, 3 << 20) + randomBytes(1 << 20, 9));
  fx.expectBuilt(fx.delta());
}

// A partial file that is a link (symbolic, or a second name of a file elsewhere) is replaced
// by a file of the folder's own before anything is written: the file elsewhere keeps its bytes,
// even when they are a prefix of the new file a build would resume.
TEST(Delta, ABuildNeverWritesThroughALinkedPartialFile) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links: Linux only";
#else
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symlink" : "hard link");
    Fixture fx(threeEdits());
    TempDir outside;
    const std::string elsewhere = outside.file("other-copy.pak");
    const std::string prefix = fx.newContent.substr(0, 2 << 20);
    writeBytes(elsewhere, prefix);
    if (symbolic) {
      std::filesystem::create_symlink(elsewhere, fx.partial());
    } else {
      std::filesystem::create_hard_link(elsewhere, fx.partial());
    }
    fx.expectBuilt(fx.delta());
    EXPECT_FALSE(std::filesystem::is_symlink(fx.partial()));
    EXPECT_EQ(std::filesystem::hard_link_count(fx.partial()), 1u);
    EXPECT_TRUE(readBytes(elsewhere) == prefix) << "the file elsewhere was written";
  }
#endif
}

// The download limit holds back the transferred bytes and only those: the reused ones cost no
// waiting. A made-up clock counts the time the limit made the delta wait.
TEST(Delta, TheLimitDrawsOnlyTheTransferredBytes) {
  Fixture fx(threeEdits());
  constexpr std::int64_t kRate = 256 << 10;
  RateLimit::Clock::time_point now{};
  RateLimit limit(
      kRate, [&now] { return now; },
      [&now](std::stop_token, RateLimit::Clock::duration wait) { now += wait; });
  DeltaTarget target = fx.target();
  target.limit = &limit;
  fx.expectBuilt(fetchDelta({}, fx.http, target));
  const double waited = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double transferred = static_cast<double>(fx.asked()) / kRate;
  // The bucket starts with a quarter of a second's bytes.
  ASSERT_GT(transferred, 0.5);
  EXPECT_GT(waited, transferred - 0.25 - 0.01);
  EXPECT_LT(waited, transferred + 0.01);
}

// The update run: the file changes through a delta, the transferred bytes are what the progress
// counts, and the planned total shrinks by what the old copy gave, so that the two meet.
TEST(DeltaRun, CountsOnlyTransferredBytesAndStillReachesItsTotal) {
  Fixture fx(threeEdits());
  std::vector<Progress> reports;
  Options options;
  options.APIBase = fx.url();
  options.Root = fx.root.path();
  options.HTTP = &fx.http;
  options.OnProgress = [&reports](const Progress& p) { reports.push_back(p); };
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(result.Updated, 1);
  EXPECT_TRUE(readBytes(fx.dest()) == fx.newContent);
  EXPECT_FALSE(std::filesystem::exists(fx.partial()));

  const std::int64_t asked = fx.asked();
  EXPECT_LT(asked, fx.file().Size / 4);
  ASSERT_FALSE(reports.empty());
  const Progress& done = reports.back();
  EXPECT_EQ(done.Phase, "done");
  EXPECT_EQ(done.BytesDone, asked) << "only the transferred bytes count as done";
  EXPECT_EQ(done.Bytes, done.BytesDone) << "the total drops by the reused bytes";
}

// A mirror that fails in the middle of a delta: the file falls back to its whole download, which
// leaves the mirror for the API base and resumes there from what the delta built.
TEST(DeltaRun, AMirrorFailingMidDeltaEndsVerifiedFromTheNextSource) {
  Fixture fx(threeEdits());
  PatchServer mirror;
  mirror.publish("2", {{kPath, fx.newContent}});
  mirror.publishChunkLists();
  mirror.setFault(kPath,
                  [](const testing::PatchRequest&, testing::PatchResponse& res, int attempt) {
                    if (attempt < 2) return false;
                    res.status = 500;
                    return true;
                  });
  Options options;
  options.APIBase = fx.url();
  options.Root = fx.root.path();
  options.HTTP = &fx.http;
  options.Mirrors = {mirror.url()};
  auto [result, status] = patcher::Run({}, options);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(readBytes(fx.dest()) == fx.newContent);

  ASSERT_GE(mirror.fileRequests(kPath).size(), 2u) << "the delta began on the mirror";
  const auto fromBase = fx.server.fileRequests(kPath);
  ASSERT_EQ(fromBase.size(), 1u);
  EXPECT_TRUE(fromBase[0].range.ends_with("-"));
  EXPECT_NE(fromBase[0].range, "bytes=0-") << "what the delta built on the mirror is kept";
}

// A listening socket on 127.0.0.1 that never accepts: connections to it open (the system
// completes them), and no answer ever comes.
struct SilentListener {
  UniqueSocket socket;
  std::string url;
  // Holds a port bound and never listened on, so that connections to it are refused.
  UniqueSocket quiet;
  SilentListener() {
    int port = 0;
    socket = testing::listenLoopback(16, &port);
    if (!socket) throw std::runtime_error("cannot listen on 127.0.0.1");
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  std::string refusedBaseURL() {
    return "http://127.0.0.1:" + std::to_string(testing::boundQuietPort(quiet));
  }
};

// The delta goes to the first source that answers: a mirror that cannot be reached, or that
// stops answering in the middle, leaves it to the API base, which goes on from the chunks
// already built rather than send the whole file.
TEST(DeltaRun, TheDeltaGoesOnFromTheNextSourceWhenAMirrorDoesNotAnswer) {
  struct Case {
    const char* name;
    // Sets up the mirror and returns its base URL.
    std::function<std::string(PatchServer& mirror, SilentListener& silent)> mirror;
    bool builtOnMirror;  // some of the file came from the mirror
  };
  const Case cases[] = {
      {"refused", [](PatchServer&, SilentListener& silent) { return silent.refusedBaseURL(); },
       false},
      {"accepts and never answers", [](PatchServer&, SilentListener& silent) { return silent.url; },
       false},
      {"stalls in its second range",
       [](PatchServer& m, SilentListener&) {
         m.setFault(kPath, onAttempt(2, m.silenceAfter(0)));
         return m.url();
       },
       true},
      {"too slow in its second range",
       [](PatchServer& m, SilentListener&) {
         m.setFault(kPath, onAttempt(2, m.trickle(100, 20ms)));
         return m.url();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(threeEdits());
    PatchServer mirror;
    mirror.publish("2", {{kPath, fx.newContent}});
    mirror.publishChunkLists();
    SilentListener silent;
    HttpClient http(HttpOptions{.headerTimeout = 500ms});
    Options options;
    options.APIBase = fx.url();
    options.Root = fx.root.path();
    options.HTTP = &http;
    options.StallTimeout = 300ms;
    options.Mirrors = {c.mirror(mirror, silent)};
    auto [result, status] = patcher::Run({}, options);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(readBytes(fx.dest()) == fx.newContent);

    EXPECT_EQ(fx.server.fileRequests("chunks/" + kPath).size(), 1u);
    const auto fromBase = fx.server.fileRequests(kPath);
    ASSERT_FALSE(fromBase.empty());
    for (const auto& r : fromBase) {
      EXPECT_FALSE(r.range.empty() || r.range.ends_with("-")) << "a whole download: " << r.range;
    }
    EXPECT_LT(fx.asked(), fx.file().Size / 4);
    EXPECT_EQ(mirror.fileRequests(kPath).size(), c.builtOnMirror ? 2u : 0u);
    if (c.builtOnMirror) {
      EXPECT_EQ(fromBase.size(), 2u) << "the first change came from the mirror";
    }
  }
}

TEST(Delta, AppliesToLargeFilesWithAnOldCopyOfSensibleSize) {
  TempDir dir;
  const File large{"a", kChunkListMinFileSize, std::string(64, '0'), false};
  const File small{"a", kChunkListMinFileSize - 1, std::string(64, '0'), false};
  const std::string copy = dir.file("copy");
  EXPECT_FALSE(deltaApplies(large, copy)) << "no old copy";
  writeBytes(copy, "x");
  EXPECT_TRUE(deltaApplies(large, copy));
  EXPECT_FALSE(deltaApplies(small, copy));
  std::filesystem::resize_file(copy, large.Size * kDeltaMaxOldCopyFactor + 1);
  EXPECT_FALSE(deltaApplies(large, copy)) << "an old copy too large to cut";
  EXPECT_FALSE(deltaApplies(large, dir.path())) << "a folder";
}

}  // namespace
}  // namespace qor::patcher
