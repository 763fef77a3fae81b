// What every contender's consumer does with a message: the same callback,
// called with the message's three strings. Counting it and timing the last
// one is the whole of the "callback work", alike for all.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Harness.h"

namespace tmbbench {

using Callback = void (*)(void* userData, const char* topic, const char* data1, const char* data2);

// Counts deliveries on the consuming thread and signals the last one. The
// first callback can be made to wait (`holdUntil`): it holds the consumer
// while a backlog builds, and does not count. The consumer's processor time
// from the release to the last message is kept too.
struct Counter {
    long count = 0;  // consuming thread only
    long target = 0;
    Clock::time_point end;
    double cpuNanoseconds = 0;  // consuming thread: from the release to the last message
    std::atomic<bool> done{false};
    std::atomic<bool>* holdUntil = nullptr;

    static void callback(void* userData, const char*, const char*, const char*) {
        auto* self = static_cast<Counter*>(userData);
        if (self->holdUntil != nullptr) {
            while (!self->holdUntil->load()) self->holdUntil->wait(false);
            self->holdUntil = nullptr;
            self->cpuStart = threadCpuNanoseconds();
            return;
        }
        if (++self->count == self->target) {
            self->end = Clock::now();
            self->cpuNanoseconds = threadCpuNanoseconds() - self->cpuStart;
            self->done = true;
            self->done.notify_one();
        }
    }
    void waitDone() {
        while (!done.load()) done.wait(false);
    }
    static double threadCpuNanoseconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    }

private:
    double cpuStart = 0;
};

// Records publish-to-callback times; data1 carries the send time (see sendPaced).
struct LatencyProbe {
    std::vector<double> samples;
    long target = 0;
    std::atomic<bool> done{false};
    static void callback(void* userData, const char*, const char* sent, const char*) {
        auto* self = static_cast<LatencyProbe*>(userData);
        const std::int64_t now = nowNanoseconds();
        self->samples.push_back(static_cast<double>(now - std::strtoll(sent, nullptr, 16)));
        if (static_cast<long>(self->samples.size()) == self->target) {
            self->done = true;
            self->done.notify_one();
        }
    }
    void waitDone() {
        while (!done.load()) done.wait(false);
    }
};

}  // namespace tmbbench
