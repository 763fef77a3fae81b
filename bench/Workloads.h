#pragma once

#include <string>
#include <vector>

#include "Contenders.h"
#include "Harness.h"

namespace tmbbench {

// Each returns its figure in the unit of the workload table.
namespace ours {
double stream(long messages, int publishers);  // messages per second, first publish to last callback
Drained drain(long messages);                  // release to last callback, and the delivery thread's CPU
// ns per callback: all subscribers on one topic, or each on its own topic.
double fanout(long messages, int subscribers, bool distinctTopics);
double publishCost(long messages);                        // ns per publish on the caller's thread
std::vector<double> latency(long messages, double rate);  // publish-to-callback ns, sorted
double bytesPerQueuedMessage(long messages);
double bytesPerSubscription(long subscriptions, int minDepth, int maxDepth);
double idleCpuMilliseconds(double seconds);
}  // namespace ours

namespace zmq {
void setFrames(int count);  // 3 (topic, data1, data2) or 1 ("topic\0data1\0data2")
double stream(long messages, int publishers);
Drained drain(long messages);
double fanout(long messages, int subscribers);
double publishCost(long messages);
std::vector<double> latency(long messages, double rate);
double bytesPerQueuedMessage(long messages);
double idleCpuMilliseconds(double seconds);
}  // namespace zmq

// Topics of `count` subscriptions in one tree, of depth `minDepth` to `maxDepth`.
std::vector<std::string> topicsOfDepth(long count, int minDepth, int maxDepth, unsigned seed);

double processCpuMilliseconds();
long heapBytesInUse();

}  // namespace tmbbench
