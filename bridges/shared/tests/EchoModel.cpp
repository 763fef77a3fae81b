/*
 * Replays a scripted interleaving of enqueues and deliveries against a real EchoFilter and records
 * what would be exported. Two indices into the same queue, `enqueued` and `delivered`, stand for
 * its tail and head, and `delivered` never passes `enqueued`.
 */
#include "EchoModel.h"

#include <cstddef>
#include <deque>

#include "EchoFilter.h"

namespace bridgetest {

EchoOutcome runEchoModel(const EchoRun& run) {
    vrel::Bridges::EchoFilter filter(1 << 20, std::size_t{1} << 30);
    EchoOutcome outcome;
    std::size_t enqueued = 0;
    std::size_t delivered = 0;
    std::deque<int> expected;  // contents of imports enqueued, not yet delivered
    const auto text = [](int content) { return std::to_string(content); };

    const auto enqueueNext = [&] {
        const QueuedMessage& m = run.queue[enqueued++];
        if (!m.imported) {
            outcome.hostOrder.push_back(m.content);
            return;
        }
        // Recorded at enqueue time, so the filter knows the import before its delivery can be
        // checked.
        filter.expect("t/" + text(m.content), text(m.content), "");
        expected.push_back(m.content);
    };
    const auto deliverNext = [&] {
        const QueuedMessage& m = run.queue[delivered++];
        if (m.imported) {
            // Deliveries follow queue order, so the front entry is this import.
            expected.pop_front();
        } else {
            // If host 5 is delivered while import 5 is still queued, the run is marked ambiguous.
            for (const int pending : expected) outcome.ambiguous = outcome.ambiguous || pending == m.content;
        }
        if (!filter.isEcho("t/" + text(m.content), text(m.content), "")) outcome.exported.push_back(m.content);
    };

    for (const bool deliver : run.schedule) {
        if (deliver && delivered < enqueued) {
            deliverNext();
        } else if (!deliver && enqueued < run.queue.size()) {
            enqueueNext();
        }
    }
    while (enqueued < run.queue.size()) enqueueNext();
    while (delivered < enqueued) deliverNext();
    return outcome;
}

}  // namespace bridgetest
