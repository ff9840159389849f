// The c-ares engine's wait over real descriptors (a socket pair of this
// process's own): a wake-up ends a wait from any thread and is used up,
// and the sockets ready are the ones reported, as read or write.
#include "os/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

class SocketPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, poller.open());
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
  }
  void TearDown() override {
    close(pair[0]);
    close(pair[1]);
  }

  socket_poller poller;
  int pair[2] = {-1, -1};
  std::vector<watched_socket> ready;
};

TEST_F(SocketPollerTest, AWakeUpEndsAWaitOnceFromAnyThread) {
  poller.wake();
  poller.wake();  // two before the wait: one wait ends, not two
  auto started = std::chrono::steady_clock::now();
  poller.wait({}, 5000, &ready);
  EXPECT_LT(elapsed_ms(started), 1000);
  EXPECT_TRUE(ready.empty());
  started = std::chrono::steady_clock::now();
  poller.wait({}, 200, &ready);
  EXPECT_GE(elapsed_ms(started), 150);  // used up: this one waits out its time
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poller.wake();
  });
  started = std::chrono::steady_clock::now();
  poller.wait({}, -1, &ready);  // no bound but the wake-up
  waker.join();
  EXPECT_LT(elapsed_ms(started), 5000);
}

TEST_F(SocketPollerTest, TheSocketsReadyAreReportedAsReadOrWrite) {
  std::vector<watched_socket> watched = {{pair[0], true, false}, {pair[1], false, true}};
  // Nothing to read on pair[0]; pair[1] may be written.
  poller.wait(watched, 1000, &ready);
  ASSERT_EQ(1u, ready.size());
  EXPECT_EQ(pair[1], ready[0].fd);
  EXPECT_FALSE(ready[0].read);
  EXPECT_TRUE(ready[0].write);
  ASSERT_EQ(1, write(pair[1], "x", 1));
  watched = {{pair[0], true, false}};
  poller.wait(watched, 1000, &ready);
  ASSERT_EQ(1u, ready.size());
  EXPECT_EQ(pair[0], ready[0].fd);
  EXPECT_TRUE(ready[0].read);
  EXPECT_FALSE(ready[0].write);
}

}  // namespace
