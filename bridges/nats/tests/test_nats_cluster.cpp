// The cluster fixture itself: three nodes that are healthy and routed to
// each other, a node killed and restarted by its pid, and nothing left
// running or on disk after the fixture ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "helpers/NatsCluster.h"

using namespace std::chrono_literals;
using natstest::httpGet;
using natstest::NatsCluster;

TEST(NatsCluster, StartsRoutedHealthyNodesAndEndsThemByPid) {
    std::vector<pid_t> pids;
    std::string folder;
    {
        NatsCluster cluster;
        ASSERT_EQ(cluster.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(cluster.healthy(i));
            pids.push_back(cluster.pid(i));
            std::string varz;
            ASSERT_EQ(httpGet(cluster.monitorPort(i), "/varz", &varz, 2s), 200);
            EXPECT_NE(varz.find("\"port\": " + std::to_string(cluster.clientPort(i))), std::string::npos);
            EXPECT_NE(varz.find("127.0.0.1"), std::string::npos);
        }
        EXPECT_EQ(cluster.urls(1).front(), cluster.url(1));
        EXPECT_EQ(cluster.urls(1).size(), 3u);
        folder = cluster.folder();
        EXPECT_TRUE(std::filesystem::exists(folder + "/store-n1")) << "JetStream store in the test's folder";

        cluster.kill(1);
        EXPECT_FALSE(cluster.running(1));
        EXPECT_EQ(kill(pids[1], 0), -1) << "the killed node's pid is gone";
        EXPECT_EQ(httpGet(cluster.monitorPort(1), "/healthz", nullptr, 1s), 0);
        cluster.restart(1);
        EXPECT_TRUE(cluster.healthy(1));
        pids[1] = cluster.pid(1);
    }
    for (const pid_t pid : pids) EXPECT_EQ(kill(pid, 0), -1) << "node " << pid << " still runs";
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(NatsCluster, HttpGetAnswersZeroWhereNothingListens) {
    // A port from a cluster that has ended: nobody listens there any more.
    int port = 0;
    {
        NatsCluster cluster(NatsCluster::Options{1, false, 0});
        port = cluster.monitorPort(0);
        EXPECT_EQ(httpGet(port, "/healthz", nullptr, 2s), 200);
        EXPECT_EQ(httpGet(port, "/nothing-here", nullptr, 2s), 404);
    }
    EXPECT_EQ(httpGet(port, "/healthz", nullptr, 1s), 0);
}
