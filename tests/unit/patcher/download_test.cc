#include "patcher/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

struct Fixture {
  PatchServer server;
  TempDir root;
  HttpClient http;
  std::int64_t reported = 0;

  Fixture() { server.publish("1", {{"data/a.pak", kContent}, {"empty.dat", ""}}); }
  const File& file(std::size_t i) const { return server.manifest().Files[i]; }
  const File& pak() const { return file(0); }  // manifest paths are sorted
  std::string local(const std::string& path) const { return root.file(path); }

  Status download(const File& f, std::stop_token stop = {}) {
    return Download(
        stop, http, server.url(), root.path(), [this](std::int64_t n) { reported += n; }, f);
  }
};

TEST(Download, FreshFileArrivesWhole) {
  Fixture fx;
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
  EXPECT_FALSE(std::filesystem::exists(fx.local("data/a.pak.qorpart")));
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()));
  EXPECT_EQ(fx.server.fileRequests("data/a.pak")[0].range, "");
}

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
  writeBytes(fx.local("data/a.pak.qorpart"), "XXXXXXXXXX");  // wrong bytes are cut away
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()))
      << "the resumed length is not reported when the answer starts over";
}

TEST(Download, FullLengthPartialIsCheckedWithoutARequest) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), kContent);
  ASSERT_TRUE(fx.download(fx.pak()));
  EXPECT_TRUE(fx.server.fileRequests("data/a.pak").empty());
  EXPECT_EQ(fx.reported, static_cast<std::int64_t>(kContent.size()));
  EXPECT_EQ(readBytes(fx.local("data/a.pak")), kContent);
}

TEST(Download, CorruptCopiesAreRetriedThriceFromByteZero) {
  Fixture fx;
  std::filesystem::create_directories(fx.local("data"));
  writeBytes(fx.local("data/a.pak.qorpart"), std::string(kContent.size(), 'X'));
  fx.server.setFault("data/a.pak", [](const httplib::Request&, httplib::Response& res, int) {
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

TEST(Download, StatusFailures) {
  struct Case {
    int status;
    std::size_t requests;
    const char* message;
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
    fx.server.setFault("data/a.pak", [&](const httplib::Request&, httplib::Response& res, int) {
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

TEST(Download, UnsafePathTouchesNothing) {
  Fixture fx;
  File evil = fx.pak();
  evil.Path = "../evil";
  Status done = fx.download(evil);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "patcher: unsafe path \"../evil\"");
  EXPECT_TRUE(fx.server.requests().empty());
}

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
  const Error full = Error::fromErrno("write x", ENOSPC);
  EXPECT_TRUE(writeErr(full).sameAs(full));
}

TEST(Download, StopEndsATransferAtOnceAndKeepsThePartialFile) {
  Fixture fx;
  std::atomic<bool> release = false;
  fx.server.setFault("data/a.pak", [&](const httplib::Request&, httplib::Response& res, int) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write("0123456789", 10);
                                       while (!release) std::this_thread::sleep_for(5ms);
                                       return false;
                                     });
    return true;
  });
  std::stop_source stop;
  std::thread canceller([&] {
    while (!std::filesystem::exists(fx.local("data/a.pak.qorpart")) ||
           std::filesystem::file_size(fx.local("data/a.pak.qorpart")) < 10) {
      std::this_thread::sleep_for(2ms);
    }
    stop.request_stop();
  });
  Status done = fx.download(fx.pak(), stop.get_token());
  canceller.join();
  release = true;
  ASSERT_FALSE(done);
  EXPECT_TRUE(is(done.error(), kCanceled)) << done.error().message();
  EXPECT_EQ(fx.server.fileRequests("data/a.pak").size(), 1u) << "cancellation is never retried";
  EXPECT_EQ(readBytes(fx.local("data/a.pak.qorpart")), "0123456789");
}

TEST(Download, PermissionsOfTheFilePutInPlace) {
  TempDir dir;
  struct Case {
    const char* content;
    int existingMode;  // -1: no file there yet
    mode_t expected;
  };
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
    std::filesystem::remove(dir.file("dest"));
    if (c.existingMode >= 0) {
      writeBytes(dir.file("dest"), "old");
      ::chmod(dir.file("dest").c_str(), static_cast<mode_t>(c.existingMode));
    }
    EXPECT_EQ(modeFor(dir.file("part"), dir.file("dest")), c.expected) << c.content;
  }
  Fixture fx;
  fx.server.publish("2", {{"game", "#!/bin/sh\nexit 0\n"}});
  ASSERT_TRUE(fx.download(fx.file(0)));
  EXPECT_EQ(std::filesystem::status(fx.local("game")).permissions(), std::filesystem::perms(0755));
}

}  // namespace
}  // namespace qor::patcher
