/*
 * Pings over one link from both ends, entering the namespace differently each time.
 */
#include "tests/support/test_network.hpp"
#include "tests/support/child_process.hpp"
#include <gtest/gtest.h>
TEST(TestNetworkSelf, PingAcrossLink) {
  VELMOR_REQUIRE_TEST_NETWORK();
  TestNetwork net(2);
  auto [a, b] = net.link(0, 1);
  EXPECT_EQ(run_command("ip netns exec " + net.name(0) + " ping -c1 -W2 " + b + " >/dev/null"), 0);
  // The ping below has no netns prefix, so it relies on this guard.
  TestNetwork::ThreadGuard guard(net.name(1));
  EXPECT_EQ(run_command("ping -c1 -W2 " + a + " >/dev/null"), 0);
}
