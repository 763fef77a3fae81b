// A NATS cluster of the test's own: nats-server processes on 127.0.0.1 and
// free ports (client, cluster and monitoring port each), routes listing
// every node, JetStream's store in the test's temporary folder, each started
// from a configuration the test writes and ended by its pid. Never a system
// service, never an address but loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helpers/PortClaim.h"
#include "helpers/Process.h"

namespace natstest {

class NatsCluster {
public:
    struct Options {
        int nodes = 3;
        bool jetStream = true;
        // The server's control-line limit; 0 keeps its default (4096).
        int maxControlLine = 0;
    };

    // Starts every node and waits until each answers /healthz with 200 and
    // has its routes to all others. Throws when that does not happen in
    // time (after trying fresh ports a few times).
    NatsCluster();
    explicit NatsCluster(Options options);
    // Ends every node by its pid and removes the folder.
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    int size() const noexcept { return static_cast<int>(nodes.size()); }
    std::string url(int node) const;  // nats://127.0.0.1:<client port>
    // Every node's URL, `first` first, then the others in order.
    std::vector<std::string> urls(int first = 0) const;
    int clientPort(int node) const { return nodes.at(static_cast<std::size_t>(node)).clientPort; }
    int monitorPort(int node) const { return nodes.at(static_cast<std::size_t>(node)).monitorPort; }
    pid_t pid(int node) const;
    const std::string& folder() const noexcept { return dir; }

    // SIGKILL, as a crash would; waits for its end.
    void kill(int node);
    // Starts a stopped node again on its ports and store; waits for health.
    void restart(int node);
    // Starts every stopped node at once, then waits for their health (a
    // node alone cannot have its routes).
    // `untilHealthy` false: only until the server answers and its JetStream
    // has the meta leader (its streams may still be catching up).
    void restartStopped(bool untilHealthy = true);
    bool running(int node) const;

    // Whether a node answers /healthz with 200 and has all its routes.
    bool healthy(int node) const;

private:
    struct Node {
        int clientPort = 0;
        int clusterPort = 0;
        int monitorPort = 0;
        std::string config;
        std::string log;
        std::unique_ptr<bridgetest::Process> process;
    };

    bool startAll();
    void startNode(Node& node);
    bool awaitHealthy(int node, std::chrono::milliseconds limit) const;
    void stopAll() noexcept;

    Options options;
    std::string dir;
    std::vector<bridgetest::PortClaim> claims;  // every node's ports, restarts included
    std::vector<Node> nodes;
};

// A plain HTTP/1.0 GET to 127.0.0.1:`port`, bounded by `limit`. The status
// code (0 when there was no answer); the body into `body` when given.
int httpGet(int port, const std::string& path, std::string* body, std::chrono::milliseconds limit);

}  // namespace natstest
