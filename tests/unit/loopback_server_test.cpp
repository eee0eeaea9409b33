// The tests' own loopback server, as the launcher's bursts of connections meet it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/support.hpp"

namespace {

// The queue the kernel keeps for the listening socket: ss gives it as the Send-Q of a
// listening socket. With the library's own queue of 5, a busy machine drops the handshakes
// of a launcher's feeds and each costs its client a second or more.
TEST(LoopbackServer, ListensWithAQueueForABurstOfConnections) {
  zt::LoopbackServer server(-1);
  const auto serving = server.start();
  const auto ss = zt::run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(server.port())}, {});
  ASSERT_EQ(ss.code, 0) << ss.err;
  std::istringstream line(ss.out);
  std::string state, received;
  int queue = 0;
  line >> state >> received >> queue;
  EXPECT_EQ(state, "LISTEN") << ss.out;
  EXPECT_EQ(queue, zt::LoopbackServer::kListenQueue) << ss.out;
}

}  // namespace
