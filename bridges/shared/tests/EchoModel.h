// A model of what the echo filter faces: host messages and the bridge's
// imports in the local broker's queue, taken by the delivery thread in queue
// order while the bridge goes on importing. Shared by the unit test and the
// fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bridgetest {

struct QueuedMessage {
    bool imported;
    int content;        // small numbers, so that equal contents are common
    bool lost = false;  // an import the local broker drops instead of delivering
};

// One run: `queue` in queue order, and `schedule`, one step per entry: true
// delivers the next queued message, false enqueues the next one (an import
// is recorded with the filter as it is enqueued). Steps run out of either
// kind are skipped; whatever is left is delivered at the end.
struct EchoRun {
    std::vector<QueuedMessage> queue;
    std::vector<bool> schedule;
};

struct EchoOutcome {
    std::vector<int> exported;   // contents, in the order the bridge exported them
    std::vector<int> hostOrder;  // contents of the host messages, in queue order
    bool ambiguous = false;      // a host message met an equal import still expected
    std::uint64_t givenUp = 0;   // expected imports the filter gave up as lost
    int lost = 0;                // imports the model's broker dropped
};

// Drives a real EchoFilter through the run.
EchoOutcome runEchoModel(const EchoRun& run);

}  // namespace bridgetest
