// Soak run: publishers, subscriber churn and repeated init/terminate cycles
// for a given time. Reports messages delivered, lost and reordered, peak
// memory and the thread count, and fails if anything was lost or reordered
// or a thread was left behind.
//   tmb_soak <seconds>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.h"

namespace {

// The callback reads the publisher from one character of the topic, so this must not exceed 10.
constexpr int publishers = 4;

// Per publisher: the sequence numbers a stable subscriber saw, in order.
struct Stable {
    long expected[publishers] = {};  // next sequence number, delivery thread only
    std::atomic<long> delivered{0};
    std::atomic<long> reordered{0};
    static void callback(void* userData, const char* topic, const char* data1, const char*) {
        auto* self = static_cast<Stable*>(userData);
        if (topic[0] != 's') return;  // the flush message
        // In "soak/2/x" index 5 holds the '2'. The topic built by the publisher threads in main
        // must keep this layout.
        const int publisher = topic[5] - '0';
        const long sequence = std::atol(data1);
        // Expecting the successor of what was just seen makes a gap count once: for 0, 1, 3, 4
        // only the 3 is out of order, and the missing 2 shows up in the lost total.
        if (sequence != self->expected[publisher]) ++self->reordered;
        self->expected[publisher] = sequence + 1;
        ++self->delivered;
    }
};

std::atomic<bool> flushed{false};
void onFlush(void*, const char*, const char*, const char*) {
    flushed = true;
    flushed.notify_one();
}
void ignore(void*, const char*, const char*, const char*) {}

// Linux lists one directory entry per thread of the process here.
int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::thread([] {}).join();  // sanitizer helper threads start with the first thread
    // Taken before the first init, so a library thread that survives the last terminate makes the
    // final count differ.
    const int threadsAtStart = threadCount();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long published = 0, delivered = 0, reordered = 0, cycles = 0, churned = 0;

    while (std::chrono::steady_clock::now() < end) {
        // Exit codes tell the failures apart: 10 for init, 11 for terminate, 1 for lost or
        // reordered messages or a changed thread count.
        if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 10;
        // Made anew for every broker: its expected numbers start at 0, as do the publishers'
        // sequences in each cycle.
        Stable stable;
        vrel_MessageBroker_Subscriber stableHandle{}, flushHandle{};
        vrel_MessageBroker_createSubscriber(&stableHandle, Stable::callback, &stable);
        vrel_MessageBroker_subscribe(&stableHandle, "soak");
        vrel_MessageBroker_createSubscriber(&flushHandle, onFlush, nullptr);
        vrel_MessageBroker_subscribe(&flushHandle, "flush");

        // A cycle publishes for half a second, or less when the run ends sooner.
        const Clock::time_point cycleEnd = std::min(end, Clock::now() + std::chrono::milliseconds(500));
        std::atomic<long> sent{0};
        std::atomic<long> churns{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p) {
            // The index is captured by value because the loop changes p while the threads run;
            // what the other captures refer to outlives the join.
            threads.emplace_back([&, p] {
                const std::string topic = "soak/" + std::to_string(p) + "/x";
                for (long i = 0; std::chrono::steady_clock::now() < cycleEnd; ++i) {
                    // A failed publish ends the run on the spot; going on would leave a hole in
                    // the sequence that looks like a broker fault.
                    if (vrel_MessageBroker_publish(topic.c_str(), std::to_string(i).c_str(), "data") != 0) std::abort();
                    ++sent;
                }
            });
        }
        // Changes the subscriptions while messages are being delivered, on topics that overlap the
        // publishers'. The subscriber still holds "soak/1" when it is destroyed, so the removal
        // has a topic to clear as well.
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() < cycleEnd) {
                vrel_MessageBroker_Subscriber s{};
                vrel_MessageBroker_createSubscriber(&s, ignore, nullptr);
                vrel_MessageBroker_subscribe(&s, "soak/1");
                vrel_MessageBroker_subscribe(&s, "");
                vrel_MessageBroker_unsubscribe(&s, "");
                vrel_MessageBroker_destroySubscriber(&s);
                ++churns;
            }
        });
        for (std::thread& t : threads) t.join();
        // Reset before the publish; the value left by the previous cycle would otherwise end the
        // wait at once.
        flushed = false;
        // Sent after the publishers are joined, so it queues behind their messages, and its
        // arrival means those have been handled.
        vrel_MessageBroker_publish("flush", "", "");
        while (!flushed) flushed.wait(false);
        // Stops delivery before the counters are read and before stable, which the callback writes
        // to, goes out of scope.
        if (vrel_MessageBroker_terminate() != vrel_MessageBroker_Ret_Success) return 11;
        published += sent;
        delivered += stable.delivered;
        reordered += stable.reordered;
        churned += churns;
        ++cycles;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Also catches surplus deliveries: 100 published and 101 delivered gives -1, which fails the
    // check for zero at the end.
    const long lost = published - delivered;
    const int threadsAtEnd = threadCount();
    // ru_maxrss is in kilobytes on Linux, hence the division by 1024 for megabytes.
    std::printf(
        "soak: %.0f s, %ld init/terminate cycles, %ld published, %ld delivered, %ld lost, %ld reordered, "
        "%ld churn cycles, peak RSS %ld MB, threads %d at start and %d at end\n",
        seconds, cycles, published, delivered, lost, reordered, churned, usage.ru_maxrss / 1024, threadsAtStart,
        threadsAtEnd);
    return lost == 0 && reordered == 0 && threadsAtEnd == threadsAtStart ? 0 : 1;
}
