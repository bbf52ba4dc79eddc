#include "base/send_all.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace qor {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = UniqueFd(fds[0]);
    far = UniqueFd(fds[1]);
  }
  UniqueFd near;
  UniqueFd far;
};

TEST(SendAll, SendsMoreThanTheSocketHoldsAtOnce) {
  SocketPair pair;
  const int small = 4096;
  ::setsockopt(pair.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);

  std::string received;
  std::jthread reader([&] {
    char buffer[8192];
    for (ssize_t got; (got = ::recv(pair.far.get(), buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(sendAll(pair.near.get(), data), 0);
  ::shutdown(pair.near.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(SendAll, APeerThatHasGoneIsAnErrorNotASignal) {
  SocketPair pair;
  pair.far.reset();
  // Without MSG_NOSIGNAL the default SIGPIPE action would end the test program here.
  EXPECT_EQ(sendAll(pair.near.get(), "hello"), EPIPE);
}

}  // namespace
}  // namespace qor
