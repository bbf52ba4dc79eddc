// The process's standard streams as the stdio shell reads and writes them, on real pipes.
#include "shell/stdio/stdio_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "stream_pair.h"

namespace qor::shell {
namespace {

using namespace std::chrono_literals;

// Bounds every wait, so that a broken port fails a test instead of hanging it.
constexpr auto kHangGuard = 30s;

std::string readSome(StdioPort& port, std::size_t size) {
  std::string buffer(size, '\0');
  auto got = port.read(buffer);
  if (!got) return "<failed: " + got.error().message() + ">";
  buffer.resize(*got);
  return buffer;
}

TEST(StandardPort, CarriesBytesAsTheyAreBothWays) {
  StreamPair streams;
  auto port = streams.openPort();
  ASSERT_TRUE(port) << port.error().message();
  // UTF-8 and line ends cross untouched: no code page, no "\n" to "\r\n".
  const std::string in = "{\"arg\":\"Não ção\"}\r\n\n\xff";
  ASSERT_TRUE(streams.feed(in));
  std::string read;
  while (read.size() < in.size()) {
    const std::string piece = readSome(**port, 64);
    ASSERT_FALSE(piece.empty() || piece.starts_with("<failed")) << piece;
    read += piece;
  }
  EXPECT_EQ(read, in);
  const std::string out = "{\"text\":\"Não\"}\n\r\n" + std::string(200'000, 'x') + "\n";
  auto draining = std::async(std::launch::async, [&] { return streams.drain(out.size()); });
  EXPECT_TRUE((*port)->write(out));
  ASSERT_EQ(draining.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(draining.get(), out);

  streams.endInput();
  EXPECT_EQ(readSome(**port, 64), "") << "the end of input";
}

TEST(StandardPort, ACancelEndsAReadThatWaits) {
  StreamPair streams;
  auto port = streams.openPort();
  ASSERT_TRUE(port) << port.error().message();
  auto reading = std::async(std::launch::async, [&] { return readSome(**port, 64); });
  // The read may begin before or after the cancel: either way it ends, with nothing.
  std::this_thread::sleep_for(50ms);
  (*port)->cancelRead();
  ASSERT_EQ(reading.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(reading.get(), "");
  ASSERT_TRUE(streams.feed("late\n"));
  EXPECT_EQ(readSome(**port, 64), "") << "nothing is read after a cancel";
}

TEST(StandardPort, AnOutputWhoseReaderHasGoneFailsWithoutEndingTheProcess) {
  StreamPair streams;
  auto port = streams.openPort();
  ASSERT_TRUE(port) << port.error().message();
  streams.closeOutputReader();
  EXPECT_FALSE((*port)->write("{\"event\":\"x\",\"text\":\"{}\"}\n"));
  EXPECT_FALSE((*port)->write("again\n"));
}

}  // namespace
}  // namespace qor::shell
