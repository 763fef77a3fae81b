// The workloads on this library, as a host uses it: through its C interface,
// linked against the shared library.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Consumer.h"
#include "TarnwellMessageBroker.h"
#include "Workloads.h"

namespace tmbbench::ours {
namespace {

// fail() does not return, so code after a check can rely on the call having succeeded, and the
// workloads need no error paths of their own.
void check(vrel_MessageBroker_Ret result, const char* what) {
    if (result != vrel_MessageBroker_Ret_Success) fail(std::string(what) + " failed");
}

void start() { check(vrel_MessageBroker_init(), "init"); }
void stop() { check(vrel_MessageBroker_terminate(), "terminate"); }

// The callers here drop the returned handle and still wait for deliveries: the subscription lasts
// until stop(). The broker gets userData as a bare pointer, so the counter or probe behind it has
// to outlive stop().
vrel_MessageBroker_Subscriber subscribe(void* userData, Callback callback, const char* to) {
    vrel_MessageBroker_Subscriber s{};
    check(vrel_MessageBroker_createSubscriber(&s, callback, userData), "createSubscriber");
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
    // Rounded down to what the publishers really send. With 1,000,000 messages and 3 publishers
    // each sends 333,333, so the target is 999,999; waiting for the full million would never end.
    counter.target = messages / publishers * publishers;
    subscribe(&counter, Counter::callback, subscription);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) threads.emplace_back([=] { publishMany(messages / publishers); });
    for (std::thread& t : threads) t.join();
    counter.waitDone();
    // Measured to the end time kept in the counter, so the time this thread takes to wake from
    // waitDone() is not counted.
    const double seconds = std::chrono::duration<double>(counter.end - begin).count();
    stop();
    return static_cast<double>(counter.target) / seconds;
}

// Measures delivery alone: the whole backlog is queued while the first callback is held, and the
// clock starts only when publishing is over. The result pairs messages per second with processor
// nanoseconds per message.
Drained drain(long messages) {
    start();
    std::atomic<bool> release{false};
    Counter counter;
    counter.target = messages;
    counter.holdUntil = &release;
    subscribe(&counter, Counter::callback, subscription);
    publishMany(messages + 1);  // the first one holds the delivery thread
    const auto begin = Clock::now();
    // The store has to come before the notify: a waiter woken while the value is still false goes
    // back to sleep.
    release = true;
    release.notify_one();
    counter.waitDone();
    const double seconds = std::chrono::duration<double>(counter.end - begin).count();
    stop();
    return {messages / seconds, counter.cpuNanoseconds / messages};
}

double fanout(long messages, int subscribers, bool distinctTopics) {
    start();
    // One topic: every subscriber on "sensors", each message to all of them.
    // Distinct topics: subscriber i alone on "sensors/i", the messages going
    // round them, so each reaches one subscriber of a table of `subscribers`.
    std::vector<Counter> counters(static_cast<std::size_t>(subscribers));
    std::vector<std::string> topics;
    for (int i = 0; i < subscribers; ++i) {
        const std::string own = std::string(subscription) + "/" + std::to_string(i);
        topics.push_back(own);
        // With distinct topics, 1000 messages over 300 subscribers give each a target of 3, and
        // 900 are published in all.
        counters[static_cast<std::size_t>(i)].target = distinctTopics ? messages / subscribers : messages;
        subscribe(&counters[static_cast<std::size_t>(i)], Counter::callback,
                  distinctTopics ? own.c_str() : subscription);
    }
    const long published = distinctTopics ? messages / subscribers * subscribers : messages;
    const auto begin = Clock::now();
    for (long i = 0; i < published; ++i) {
        const char* to = distinctTopics ? topics[static_cast<std::size_t>(i % subscribers)].c_str() : topic;
        check(vrel_MessageBroker_publish(to, data1, data2), "publish");
    }
    Clock::time_point last = begin;
    for (Counter& c : counters) {
        // Nothing is sent to a counter with target 0, so no delivery could end a wait on it.
        if (c.target == 0) continue;
        c.waitDone();
        // The run ends with the slowest subscriber, whatever order the counters are waited for in.
        last = std::max(last, c.end);
    }
    stop();
    // Nanoseconds per callback, all callbacks of the run.
    const double callbacks =
        distinctTopics ? static_cast<double>(published) : static_cast<double>(published) * subscribers;
    // On one topic, 1000 messages to 10 subscribers count as 10,000 callbacks.
    return std::chrono::duration<double, std::nano>(last - begin).count() / callbacks;
}

double publishCost(long messages) {
    start();
    Counter counter;
    counter.target = messages;
    subscribe(&counter, Counter::callback, subscription);
    const auto begin = Clock::now();
    publishMany(messages);
    // Taken before waitDone(), so the backlog left after the last publish is not counted, though
    // deliveries do run alongside the publishing.
    const double seconds = secondsSince(begin);
    counter.waitDone();
    stop();
    return seconds * 1e9 / messages;
}

std::vector<double> latency(long messages, double rate) {
    start();
    LatencyProbe probe;
    probe.target = messages;
    probe.samples.reserve(messages);
    subscribe(&probe, LatencyProbe::callback, subscription);
    // The send stamp travels in place of data1, and the probe gets its samples from it.
    sendPaced(messages, rate,
              [](const char* stamp) { check(vrel_MessageBroker_publish(topic, stamp, data2), "publish"); });
    probe.waitDone();
    stop();
    // Ascending order lets percentiles be read by index.
    std::sort(probe.samples.begin(), probe.samples.end());
    return probe.samples;
}

double bytesPerQueuedMessage(long messages) {
    start();
    std::atomic<bool> release{false};
    Counter counter;
    counter.target = messages;
    counter.holdUntil = &release;
    subscribe(&counter, Counter::callback, subscription);
    check(vrel_MessageBroker_publish(topic, data1, data2), "publish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the hold message is in hand
    // The hold message is allocated before this reading, so the difference covers only the
    // messages that pile up behind it.
    const long before = heapBytesInUse();
    publishMany(messages);
    const long after = heapBytesInUse();
    release = true;
    release.notify_one();
    counter.waitDone();
    stop();
    return static_cast<double>(after - before) / messages;
}

double bytesPerSubscription(long subscriptions, int minDepth, int maxDepth) {
    start();
    // Built before the first heap reading, so the topic strings held here stay out of the figure.
    const std::vector<std::string> topics = topicsOfDepth(subscriptions, minDepth, maxDepth, 1);
    Counter counter;
    // Ten subscriptions per subscriber.
    const long before = heapBytesInUse();
    vrel_MessageBroker_Subscriber s{};
    for (long i = 0; i < subscriptions; ++i) {
        // A new subscriber at i = 0, 10, 20 and so on overwrites the handle; its own memory is
        // spread over its ten subscriptions.
        if (i % 10 == 0) check(vrel_MessageBroker_createSubscriber(&s, Counter::callback, &counter), "create");
        check(vrel_MessageBroker_subscribe(&s, topics[static_cast<std::size_t>(i)].c_str()), "subscribe");
    }
    // Read before stop(), while every subscription is still in place.
    const long after = heapBytesInUse();
    stop();
    return static_cast<double>(after - before) / subscriptions;
}

double idleCpuMilliseconds(double seconds) {
    start();
    // Lets the work of starting up settle before the first processor reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = processCpuMilliseconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = processCpuMilliseconds() - before;
    stop();
    // The total for the whole window, not a rate: 3 ms used over 2 s returns 3.
    return used;
}

}  // namespace tmbbench::ours
