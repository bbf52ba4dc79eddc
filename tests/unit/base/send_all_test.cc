#include "base/send_all.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/sockets.h"

namespace qor {
namespace {

TEST(SendAll, SendsMoreThanTheSocketHoldsAtOnce) {
  testing::ConnectedPair pair = testing::connectedPair();
  ASSERT_TRUE(pair.local && pair.remote);
  const int small = 4096;
  ::setsockopt(pair.local.get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);

  std::string received;
  std::jthread reader([&] {
    char buffer[8192];
    for (std::ptrdiff_t got; (got = receiveSome(pair.remote.get(), buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(sendAll(pair.local.get(), data), 0);
  (void)shutdownSocket(pair.local.get(), ShutDirection::kSend);
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal) {
  testing::ConnectedPair pair = testing::connectedPair();
  ASSERT_TRUE(pair.local && pair.remote);
  const int gone = testing::dropFarSide(pair);
  // Without MSG_NOSIGNAL the default SIGPIPE action would end the test program here.
  EXPECT_EQ(testing::errnoOfSocketCode(sendAll(pair.local.get(), "hello")), gone);
}

}  // namespace
}  // namespace qor
