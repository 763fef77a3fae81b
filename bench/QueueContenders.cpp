// The queues a C++ developer writes by hand for "many threads hand small
// messages to one thread that calls handlers", each as a careful user would
// write it, each doing the same work as the broker: the three strings copied
// into the message at publish, the same callback called with them. The
// message is what such code holds: three std::string (16-byte strings live
// on the heap with libstdc++), except in the SPSC ring, the physical limit,
// which copies the bytes into its 64-byte cells.
//
//   asio      boost::asio::post to a one-thread io_context
//   cq        moodycamel::ConcurrentQueue, producer tokens, bulk dequeue,
//             a consumer that polls
//   bcq       moodycamel::BlockingConcurrentQueue, the same, a consumer that
//             sleeps when there is nothing
//   spsc      a single-producer ring of 64-byte cells with a polling
//             consumer: the physical limit, one producer only
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/concurrentqueue.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Consumer.h"
#include "Contenders.h"

namespace tmbbench {
namespace {

void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One message, its three strings copied in, in one 64-byte cell.
struct Packet {
    char bytes[61];
    std::uint8_t sizes[3];
    Packet() = default;
    Packet(const char* topic, const char* data1, const char* data2) noexcept {
        char* out = bytes;
        const char* parts[] = {topic, data1, data2};
        for (int i = 0; i < 3; ++i) {
            const std::size_t size = std::strlen(parts[i]);
            std::memcpy(out, parts[i], size + 1);
            sizes[i] = static_cast<std::uint8_t>(size);
            out += size + 1;
        }
    }
    void deliver(Callback callback, void* userData) const {
        const char* topic = bytes;
        const char* data1 = topic + sizes[0] + 1;
        const char* data2 = data1 + sizes[1] + 1;
        callback(userData, topic, data1, data2);
    }
};
static_assert(sizeof(Packet) == 64);

// A message as hand-written code usually holds it.
struct Strings {
    std::string topic;
    std::string data1;
    std::string data2;
    void deliver(Callback callback, void* userData) const {
        callback(userData, topic.c_str(), data1.c_str(), data2.c_str());
    }
};

// The interface every contender fills: a consumer thread calling `callback`
// for every message, and publishers on any thread.
class Queue {
public:
    virtual ~Queue() = default;
    virtual void start(Callback callback, void* userData) = 0;
    // Called on the publishing thread; `publisher` numbers the threads.
    virtual void publish(int publisher, const char* topic, const char* data1, const char* data2) = 0;
    virtual void stop() = 0;
    virtual int maxPublishers() const { return 64; }
};

class AsioQueue final : public Queue {
public:
    void start(Callback cb, void* ud) override {
        callback = cb;
        userData = ud;
        thread = std::thread([this] { context.run(); });
    }
    void publish(int, const char* topic, const char* data1, const char* data2) override {
        boost::asio::post(context,
                          [this, message = Strings{topic, data1, data2}] { message.deliver(callback, userData); });
    }
    void stop() override {
        guard.reset();
        thread.join();
    }

private:
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(context);
    Callback callback = nullptr;
    void* userData = nullptr;
    std::thread thread;
};

// moodycamel's queues: producer tokens made on each publishing thread.
template <typename Q, bool blocking>
class MoodycamelQueue final : public Queue {
public:
    void start(Callback cb, void* ud) override {
        thread = std::thread([this, cb, ud] {
            moodycamel::ConsumerToken consumer(queue);
            Strings batch[64];
            for (;;) {
                std::size_t count = 0;
                if constexpr (blocking) {
                    count = queue.wait_dequeue_bulk(consumer, batch, 64);
                } else {
                    count = queue.try_dequeue_bulk(consumer, batch, 64);
                    if (count == 0) {
                        if (stopping.load(std::memory_order_acquire) && queue.size_approx() == 0) return;
                        cpuRelax();
                        continue;
                    }
                }
                for (std::size_t i = 0; i < count; ++i) {
                    if (batch[i].topic.empty() && batch[i].data1 == stopMark) return;
                    batch[i].deliver(cb, ud);
                }
            }
        });
    }
    // Publisher p is one thread at a time: its token is made on its first publish.
    void publish(int publisher, const char* topic, const char* data1, const char* data2) override {
        auto& token = tokens[static_cast<std::size_t>(publisher)];
        if (!token) token = std::make_unique<moodycamel::ProducerToken>(queue);
        queue.enqueue(*token, Strings{topic, data1, data2});
    }
    void stop() override {
        if constexpr (blocking) {
            queue.enqueue(Strings{"", stopMark, ""});
        } else {
            stopping.store(true, std::memory_order_release);
        }
        thread.join();
    }

private:
    static constexpr const char* stopMark = "\x01stop";  // with an empty topic: no message of the run
    Q queue{1 << 16};
    std::array<std::unique_ptr<moodycamel::ProducerToken>, 64> tokens;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// A bounded ring for one producer: a sequence per cell would be overkill;
// head and tail on their own cache lines, the consumer polling.
class SpscRing final : public Queue {
public:
    SpscRing() : cells(std::make_unique<Packet[]>(capacity)) {}
    void start(Callback cb, void* ud) override {
        thread = std::thread([this, cb, ud] {
            std::size_t next = 0;
            for (;;) {
                const std::size_t available = tail.load(std::memory_order_acquire);
                if (next == available) {
                    if (stopping.load(std::memory_order_acquire) && next == tail.load(std::memory_order_acquire))
                        return;
                    cpuRelax();
                    continue;
                }
                for (; next != available; ++next) cells[next & mask].deliver(cb, ud);
                head.store(next, std::memory_order_release);
            }
        });
    }
    void publish(int, const char* topic, const char* data1, const char* data2) override {
        while (position - cachedHead >= capacity) {
            cachedHead = head.load(std::memory_order_acquire);
            if (position - cachedHead >= capacity) cpuRelax();
        }
        cells[position & mask] = Packet(topic, data1, data2);
        tail.store(++position, std::memory_order_release);
    }
    void stop() override {
        stopping.store(true, std::memory_order_release);
        thread.join();
    }
    int maxPublishers() const override { return 1; }

private:
    static constexpr std::size_t capacity = std::size_t{1} << 21;  // holds a whole drain
    static constexpr std::size_t mask = capacity - 1;
    std::unique_ptr<Packet[]> cells;
    alignas(64) std::atomic<std::size_t> tail{0};
    alignas(64) std::atomic<std::size_t> head{0};
    alignas(64) std::size_t position = 0;  // the producer's
    std::size_t cachedHead = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

std::unique_ptr<Queue> make(const std::string& name) {
    if (name == "asio") return std::make_unique<AsioQueue>();
    if (name == "cq") return std::make_unique<MoodycamelQueue<moodycamel::ConcurrentQueue<Strings>, false>>();
    if (name == "bcq") return std::make_unique<MoodycamelQueue<moodycamel::BlockingConcurrentQueue<Strings>, true>>();
    if (name == "spsc") return std::make_unique<SpscRing>();
    fail("no contender " + name);
}

}  // namespace

namespace contender {

bool supports(const std::string& name, int publishers) { return make(name)->maxPublishers() >= publishers; }

double stream(const std::string& name, long messages, int publishers) {
    auto queue = make(name);
    Counter counter;
    counter.target = messages;
    queue->start(Counter::callback, &counter);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&, p] {
            for (long i = 0; i < messages / publishers; ++i) queue->publish(p, topic, data1, data2);
        });
    }
    for (std::thread& t : threads) t.join();
    counter.waitDone();
    queue->stop();
    return messages / std::chrono::duration<double>(counter.end - begin).count();
}

Drained drain(const std::string& name, long messages) {
    auto queue = make(name);
    std::atomic<bool> release{false};
    Counter counter;
    counter.target = messages;
    counter.holdUntil = &release;
    queue->start(Counter::callback, &counter);
    for (long i = 0; i <= messages; ++i) queue->publish(0, topic, data1, data2);  // the first holds
    const auto begin = Clock::now();
    release = true;
    release.notify_one();
    counter.waitDone();
    queue->stop();
    return {messages / std::chrono::duration<double>(counter.end - begin).count(), counter.cpuNanoseconds / messages};
}

double publishCost(const std::string& name, long messages) {
    auto queue = make(name);
    Counter counter;
    counter.target = messages;
    queue->start(Counter::callback, &counter);
    const auto begin = Clock::now();
    for (long i = 0; i < messages; ++i) queue->publish(0, topic, data1, data2);
    const double seconds = secondsSince(begin);
    counter.waitDone();
    queue->stop();
    return seconds * 1e9 / messages;
}

std::vector<double> latency(const std::string& name, long messages, double rate) {
    auto queue = make(name);
    LatencyProbe probe;
    probe.target = messages;
    probe.samples.reserve(messages);
    queue->start(LatencyProbe::callback, &probe);
    sendPaced(messages, rate, [&](const char* stamp) { queue->publish(0, topic, stamp, data2); });
    probe.waitDone();
    queue->stop();
    std::sort(probe.samples.begin(), probe.samples.end());
    return probe.samples;
}

}  // namespace contender
}  // namespace tmbbench
