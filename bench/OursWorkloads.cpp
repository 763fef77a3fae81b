// The workloads on this library, through its C interface.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "TarnwellMessageBroker.h"
#include "Workloads.h"

namespace tmbbench::ours {
namespace {

// Counts deliveries on the delivery thread and signals the last one.
struct Counter {
    long count = 0;  // touched only by the delivery thread
    long target = 0;
    Clock::time_point end;
    std::atomic<bool> done{false};
    std::atomic<bool>* holdUntil = nullptr;  // the first callback waits for this

    static void callback(void* userData, const char*, const char*, const char*) {
        auto* self = static_cast<Counter*>(userData);
        if (self->holdUntil != nullptr) {
            while (!self->holdUntil->load()) self->holdUntil->wait(false);
            self->holdUntil = nullptr;
            return;  // the hold message does not count
        }
        if (++self->count == self->target) {
            self->end = Clock::now();
            self->done = true;
            self->done.notify_one();
        }
    }
    void waitDone() {
        while (!done.load()) done.wait(false);
    }
};

void check(vrel_MessageBroker_Ret result, const char* what) {
    if (result != vrel_MessageBroker_Ret_Success) fail(std::string(what) + " failed");
}

void start() { check(vrel_MessageBroker_init(), "init"); }
void stop() { check(vrel_MessageBroker_terminate(), "terminate"); }

vrel_MessageBroker_Subscriber subscribe(Counter& counter, const char* to) {
    vrel_MessageBroker_Subscriber s{};
    check(vrel_MessageBroker_createSubscriber(&s, Counter::callback, &counter), "createSubscriber");
    check(vrel_MessageBroker_subscribe(&s, to), "subscribe");
    return s;
}

void publishMany(long count) {
    for (long i = 0; i < count; ++i) check(vrel_MessageBroker_publish(topic, data1, data2), "publish");
}

}  // namespace

double stream(long messages, int publishers) {
    start();
    Counter counter;
    counter.target = messages;
    subscribe(counter, subscription);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) threads.emplace_back([=] { publishMany(messages / publishers); });
    for (std::thread& t : threads) t.join();
    counter.waitDone();
    const double seconds = std::chrono::duration<double>(counter.end - begin).count();
    stop();
    return messages / seconds;
}

double drain(long messages) {
    start();
    std::atomic<bool> release{false};
    Counter counter;
    counter.target = messages;
    counter.holdUntil = &release;
    subscribe(counter, subscription);
    publishMany(messages + 1);  // the first one holds the delivery thread
    const auto begin = Clock::now();
    release = true;
    release.notify_one();
    counter.waitDone();
    const double seconds = std::chrono::duration<double>(counter.end - begin).count();
    stop();
    return messages / seconds;
}

double fanout(long messages, int subscribers) {
    start();
    const char* levels[] = {"", "sensors", "sensors/a", "sensors/a/b"};
    std::vector<Counter> counters(subscribers);
    for (int i = 0; i < subscribers; ++i) {
        counters[i].target = messages;
        subscribe(counters[i], levels[i % 4]);
    }
    const auto begin = Clock::now();
    publishMany(messages);
    Clock::time_point last = begin;
    for (Counter& c : counters) {
        c.waitDone();
        last = std::max(last, c.end);
    }
    stop();
    return messages / std::chrono::duration<double>(last - begin).count();
}

double publishCost(long messages) {
    start();
    Counter counter;
    counter.target = messages;
    subscribe(counter, subscription);
    const auto begin = Clock::now();
    publishMany(messages);
    const double seconds = secondsSince(begin);
    counter.waitDone();
    stop();
    return seconds * 1e9 / messages;
}

namespace {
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
};
}  // namespace

std::vector<double> latency(long messages, double rate) {
    start();
    LatencyProbe probe;
    probe.target = messages;
    probe.samples.reserve(messages);
    vrel_MessageBroker_Subscriber s{};
    check(vrel_MessageBroker_createSubscriber(&s, LatencyProbe::callback, &probe), "createSubscriber");
    check(vrel_MessageBroker_subscribe(&s, subscription), "subscribe");
    sendPaced(messages, rate,
              [](const char* stamp) { check(vrel_MessageBroker_publish(topic, stamp, data2), "publish"); });
    while (!probe.done.load()) probe.done.wait(false);
    stop();
    std::sort(probe.samples.begin(), probe.samples.end());
    return probe.samples;
}

double bytesPerQueuedMessage(long messages) {
    start();
    std::atomic<bool> release{false};
    Counter counter;
    counter.target = messages;
    counter.holdUntil = &release;
    subscribe(counter, subscription);
    check(vrel_MessageBroker_publish(topic, data1, data2), "publish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the hold message is in hand
    const long before = heapBytesInUse();
    publishMany(messages);
    const long after = heapBytesInUse();
    release = true;
    release.notify_one();
    counter.waitDone();
    stop();
    return static_cast<double>(after - before) / messages;
}

double bytesPerSubscription(long subscriptions) {
    start();
    const std::vector<std::string> topics = subscriptionTopics(subscriptions);
    Counter counter;
    // Ten subscriptions per subscriber.
    const long before = heapBytesInUse();
    vrel_MessageBroker_Subscriber s{};
    for (long i = 0; i < subscriptions; ++i) {
        if (i % 10 == 0) check(vrel_MessageBroker_createSubscriber(&s, Counter::callback, &counter), "create");
        check(vrel_MessageBroker_subscribe(&s, topics[i].c_str()), "subscribe");
    }
    const long after = heapBytesInUse();
    stop();
    return static_cast<double>(after - before) / subscriptions;
}

double idleCpuMilliseconds(double seconds) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = processCpuMilliseconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = processCpuMilliseconds() - before;
    stop();
    return used;
}

}  // namespace tmbbench::ours
