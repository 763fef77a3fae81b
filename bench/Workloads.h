#pragma once

#include <vector>

#include "Harness.h"

namespace tmbbench {

// Each returns its figure in the unit of the workload table.
namespace ours {
double stream(long messages, int publishers);             // messages per second, first publish to last callback
double drain(long messages);                              // messages per second, release to last callback
double fanout(long messages, int subscribers);            // published messages per second, all delivered
double publishCost(long messages);                        // ns per publish on the caller's thread
std::vector<double> latency(long messages, double rate);  // publish-to-callback ns, sorted
double bytesPerQueuedMessage(long messages);
double bytesPerSubscription(long subscriptions);
double idleCpuMilliseconds(double seconds);
}  // namespace ours

namespace zmq {
double stream(long messages, int publishers);
double drain(long messages);
double fanout(long messages, int subscribers);
double publishCost(long messages);
std::vector<double> latency(long messages, double rate);
double bytesPerQueuedMessage(long messages);
double idleCpuMilliseconds(double seconds);
}  // namespace zmq

// Topics for the matching and memory workloads: `count` subscriptions over
// topics of depth 3 to 8 in one tree, and published topics of depth 8.
std::vector<std::string> subscriptionTopics(long count);
std::vector<std::string> publishedTopics(long count);

double processCpuMilliseconds();
long heapBytesInUse();

}  // namespace tmbbench
