// The hand-made queues the broker is measured against (QueueContenders.cpp),
// by name: "asio", "cq", "bcq", "spsc".
#pragma once

#include <string>
#include <vector>

namespace tmbbench {

// A drain: messages per second once released, and the consumer's processor
// time per message.
struct Drained {
    double perSecond;
    double cpuNanosecondsPerMessage;
};

namespace contender {
bool supports(const std::string& name, int publishers);
double stream(const std::string& name, long messages, int publishers);
Drained drain(const std::string& name, long messages);
double publishCost(const std::string& name, long messages);
std::vector<double> latency(const std::string& name, long messages, double rate);
}  // namespace contender

}  // namespace tmbbench
