// The same workloads on ZeroMQ: inproc PUB/SUB, one message per publish
// (three frames, or one frame "topic\0data1\0data2", which the prefix filter
// still matches), a prefix subscription, unlimited high-water marks so that
// nothing is dropped (the counts are checked).
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Consumer.h"
#include "Workloads.h"

namespace tmbbench::zmq {
namespace {

// Travels as the second part of a message, where isWarm recognises it by length and bytes, so no
// measured message may carry this text there.
constexpr const char* warm = "warm-up-message!";  // 16 bytes, filtered out

// ZeroMQ calls return -1 on failure and some return a byte count on success, so only negative
// results are errors.
void check(int result, const char* what) {
    if (result < 0) fail(std::string(what) + ": " + zmq_strerror(zmq_errno()));
}

// zmq_ctx_term blocks until every socket of the context is closed. Each workload therefore
// declares its Context first and closes its sockets before returning, which makes this destructor
// run last.
struct Context {
    void* handle = zmq_ctx_new();
    ~Context() { zmq_ctx_term(handle); }
};

// The caller owns the socket and must close it. A high-water mark of 0 means no limit, and it has
// to be set before the bind or connect it should apply to. Linger 0 discards unsent messages at
// close, so ending the context does not wait for them.
void* makeSocket(void* context, int type) {
    void* socket = zmq_socket(context, type);
    if (socket == nullptr) fail("zmq_socket");
    const int unlimited = 0;
    const int linger = 0;
    check(zmq_setsockopt(socket, type == ZMQ_PUB ? ZMQ_SNDHWM : ZMQ_RCVHWM, &unlimited, sizeof unlimited), "hwm");
    check(zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger), "linger");
    return socket;
}

// Nothing in a message tells which framing it has, so sender and receiver both read this. It is a
// plain int shared by threads and may change only between runs.
int frames = 3;

void sendMessage(void* pub, const char* first, const char* second, const char* third) {
    if (frames == 1) {
        // The bytes copied into one frame, as a careful user would.
        char buffer[128];
        // The first two parts keep their terminators as separators and the third has none. Parts
        // of 16, 16 and 1 bytes make a frame of 16 + 16 + 1 + 2 = 35 bytes. Together the parts may
        // take at most 126 bytes of the buffer.
        const std::size_t a = std::strlen(first);
        const std::size_t b = std::strlen(second);
        const std::size_t c = std::strlen(third);
        std::memcpy(buffer, first, a + 1);
        std::memcpy(buffer + a + 1, second, b + 1);
        std::memcpy(buffer + a + b + 2, third, c);
        check(zmq_send(pub, buffer, a + b + c + 2, 0), "send");
        return;
    }
    // The topic goes first because a SUB socket matches its prefix against the start of the first
    // frame. ZeroMQ delivers the frames of one message all together or not at all, so messages of
    // several publishers cannot mix.
    check(zmq_send(pub, first, std::strlen(first), ZMQ_SNDMORE), "send");
    check(zmq_send(pub, second, std::strlen(second), ZMQ_SNDMORE), "send");
    check(zmq_send(pub, third, std::strlen(third), 0), "send");
}

// Receives one message; returns its second part in `second` and the first
// byte of its third part in `third`.
void receiveMessage(void* sub, char (&second)[64], std::size_t& secondLength, char& third) {
    char buffer[128];
    int more = 0;
    std::size_t size = sizeof more;
    if (frames == 1) {
        const int length = zmq_recv(sub, buffer, sizeof buffer, 0);
        check(length, "recv");
        // Finds the two separators, the second search covering only the bytes left. In
        // "ab\0cd\0e", 7 bytes long, a is at 2 and b at 5, which gives a second part of 2 bytes
        // and 'e' as third. An empty third part gives '\0'.
        const char* a = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(length)));
        const char* b =
            a == nullptr ? nullptr : static_cast<const char*>(std::memchr(a + 1, '\0', buffer + length - (a + 1)));
        if (b == nullptr) fail("malformed one-frame message");
        secondLength = static_cast<std::size_t>(b - (a + 1));
        std::memcpy(second, a + 1, secondLength);
        third = b + 1 < buffer + length ? b[1] : '\0';
        return;
    }
    check(zmq_recv(sub, buffer, sizeof buffer, 0), "recv");
    // One byte stays free for the terminator that the latency branch writes at second[length]. The
    // part must fit in 63 bytes, since zmq_recv reports the full length even when it truncates.
    const int length = zmq_recv(sub, second, sizeof second - 1, 0);
    check(length, "recv");
    secondLength = static_cast<std::size_t>(length);
    check(zmq_recv(sub, buffer, sizeof buffer, 0), "recv");
    third = buffer[0];
    // Tells whether another frame follows the one just read. A fourth frame would otherwise be
    // taken for the topic of the next message.
    check(zmq_getsockopt(sub, ZMQ_RCVMORE, &more, &size), "rcvmore");
    if (more) fail("unexpected frame");
}

// Compares by length because `second` is not terminated when it comes from receiveMessage.
bool isWarm(const char* second, std::size_t length) {
    return length == std::strlen(warm) && std::memcmp(second, warm, length) == 0;
}

// A SUB socket on its own thread counting `target` real messages. It records
// which publishers' warm-up messages it has seen, so each publisher knows the
// subscription has reached it (PUB drops messages for subscriptions it has
// not yet heard of).
struct Receiver {
    // Made on the constructing thread, used by the receiving thread and closed after the join.
    // ZeroMQ allows such a handover as long as two threads never use the socket at once, and
    // starting and joining the thread give the needed memory barrier.
    void* socket;
    long target;
    std::atomic<unsigned> warmed{0};  // bit p: publisher p has been heard
    // Null means counting starts at once. It must be set before start(), as the receiving thread
    // reads and clears it without a lock.
    std::atomic<bool>* holdUntil = nullptr;
    // Like cpuNanoseconds, written by the receiving thread just before it ends, so read it only
    // after join().
    Clock::time_point end;
    double cpuStart = 0;
    double cpuNanoseconds = 0;  // from the release to the last message
    std::vector<double>* latencies = nullptr;
    std::thread thread;

    // An empty prefix subscribes to everything. The receiver binds when several publishers connect
    // to it, as in stream; elsewhere the publisher binds and receivers connect.
    Receiver(void* context, const char* endpoint, bool bind, const char* prefix, long target)
        : socket(makeSocket(context, ZMQ_SUB)), target(target) {
        check(zmq_setsockopt(socket, ZMQ_SUBSCRIBE, prefix, std::strlen(prefix)), "subscribe");
        check(bind ? zmq_bind(socket, endpoint) : zmq_connect(socket, endpoint), "bind/connect");
    }
    void start() {
        thread = std::thread([this] {
            long count = 0;
            char second[64];
            std::size_t length = 0;
            char third = 0;
            while (count < target) {
                receiveMessage(socket, second, length, third);
                if (isWarm(second, length)) {
                    // The third part names the publisher: 'c' sets bit 2. The mask has room for 32
                    // publishers.
                    warmed.fetch_or(1u << (third - 'a'));
                    continue;
                }
                // The first real message parks this thread, so all that follow pile up in the
                // queue until the release. Clearing the pointer makes this happen once, and the
                // CPU clock is read after waking so that warm-up work is left out.
                if (holdUntil != nullptr) {
                    while (!holdUntil->load()) holdUntil->wait(false);
                    holdUntil = nullptr;
                    cpuStart = Counter::threadCpuNanoseconds();
                    continue;  // the hold message does not count
                }
                if (latencies != nullptr) {
                    // strtoll needs a terminated string. The second part must be a hexadecimal
                    // time in nanoseconds from the clock that nowNanoseconds reads.
                    second[length] = '\0';
                    latencies->push_back(static_cast<double>(nowNanoseconds() - std::strtoll(second, nullptr, 16)));
                }
                ++count;
            }
            end = Clock::now();
            cpuNanoseconds = Counter::threadCpuNanoseconds() - cpuStart;
        });
    }
    // Returns only when `target` real messages have arrived, so a sender must have sent at least
    // that many, plus one if there is a hold.
    void join() {
        thread.join();
        zmq_close(socket);
    }
};

// Sends warm-up messages from publisher `index` until every receiver has seen one.
void warmUp(void* pub, const std::vector<Receiver*>& receivers, int index = 0) {
    const char mark[2] = {static_cast<char>('a' + index), '\0'};
    for (;;) {
        bool all = true;
        for (Receiver* r : receivers) all = all && (r->warmed.load() & (1u << index)) != 0;
        if (all) return;
        sendMessage(pub, topic, warm, mark);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

double stream(long messages, int publishers) {
    Context context;
    Receiver receiver(context.handle, "inproc://stream", true, subscription, messages);
    receiver.start();
    std::vector<void*> pubs;
    for (int p = 0; p < publishers; ++p) {
        pubs.push_back(makeSocket(context.handle, ZMQ_PUB));
        check(zmq_connect(pubs.back(), "inproc://stream"), "connect");
    }
    // Every publisher must be heard before timing starts.
    for (int p = 0; p < publishers; ++p) warmUp(pubs[p], {&receiver}, p);
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        // `messages` has to be a multiple of `publishers`: 100,000 over 4 gives 25,000 each, while
        // a remainder would not be sent and the receiver would wait for it.
        threads.emplace_back([pub = pubs[p], count = messages / publishers] {
            for (long i = 0; i < count; ++i) sendMessage(pub, topic, data1, data2);
        });
    }
    for (std::thread& t : threads) t.join();
    receiver.join();
    // Closed only after the receiver has counted everything, because with linger 0 a close may
    // drop queued messages.
    for (void* pub : pubs) zmq_close(pub);
    return messages / std::chrono::duration<double>(receiver.end - begin).count();
}

// Call it only while no workload is running. A count of 1 selects the single frame, and other
// values send three.
void setFrames(int count) { frames = count; }

Drained drain(long messages) {
    Context context;
    std::atomic<bool> release{false};
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://drain"), "bind");
    Receiver receiver(context.handle, "inproc://drain", false, subscription, messages);
    receiver.holdUntil = &release;
    receiver.start();
    warmUp(pub, {&receiver});
    // Sends messages + 1, since the receiver spends the first one on the hold. The clock starts
    // when all are sent, so the figure covers receiving alone.
    for (long i = 0; i <= messages; ++i) sendMessage(pub, topic, data1, data2);
    const auto begin = Clock::now();
    release = true;
    release.notify_all();
    receiver.join();
    zmq_close(pub);
    return {messages / std::chrono::duration<double>(receiver.end - begin).count(), receiver.cpuNanoseconds / messages};
}

double fanout(long messages, int subscribers) {
    Context context;
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://fanout"), "bind");
    // The four prefixes are dealt out in turn, so 16 subscribers get each one four times. Every
    // prefix must match `topic`, or warmUp would not finish.
    const char* levels[] = {"", "sensors", "sensors/a", "sensors/a/b"};
    // Held by pointer because the receiving thread keeps `this`, and a Receiver must not move when
    // the vector grows.
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<Receiver*> all;
    for (int i = 0; i < subscribers; ++i) {
        receivers.push_back(
            std::make_unique<Receiver>(context.handle, "inproc://fanout", false, levels[i % 4], messages));
        receivers.back()->start();
        all.push_back(receivers.back().get());
    }
    warmUp(pub, all);
    const auto begin = Clock::now();
    for (long i = 0; i < messages; ++i) sendMessage(pub, topic, data1, data2);
    // The run ends with the slowest receiver. The result counts published messages, not
    // deliveries.
    Clock::time_point last = begin;
    for (auto& r : receivers) {
        r->join();
        last = std::max(last, r->end);
    }
    zmq_close(pub);
    return messages / std::chrono::duration<double>(last - begin).count();
}

double publishCost(long messages) {
    Context context;
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://cost"), "bind");
    Receiver receiver(context.handle, "inproc://cost", false, subscription, messages);
    receiver.start();
    warmUp(pub, {&receiver});
    const auto begin = Clock::now();
    for (long i = 0; i < messages; ++i) sendMessage(pub, topic, data1, data2);
    // Taken before the join, so only the send loop is timed, although the receiver is draining at
    // the same time.
    const double seconds = secondsSince(begin);
    receiver.join();
    zmq_close(pub);
    return seconds * 1e9 / messages;
}

std::vector<double> latency(long messages, double rate) {
    Context context;
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://latency"), "bind");
    std::vector<double> samples;
    // Reserved up front so that the receiving thread does not reallocate between samples. The
    // vector belongs to that thread until the join.
    samples.reserve(messages);
    Receiver receiver(context.handle, "inproc://latency", false, subscription, messages);
    receiver.latencies = &samples;
    receiver.start();
    warmUp(pub, {&receiver});
    sendPaced(messages, rate, [pub](const char* stamp) { sendMessage(pub, topic, stamp, data2); });
    receiver.join();
    zmq_close(pub);
    std::sort(samples.begin(), samples.end());
    return samples;
}

double bytesPerQueuedMessage(long messages) {
    Context context;
    std::atomic<bool> release{false};
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://memory"), "bind");
    Receiver receiver(context.handle, "inproc://memory", false, subscription, messages);
    receiver.holdUntil = &release;
    receiver.start();
    warmUp(pub, {&receiver});
    // This is the hold message. The pause gives the receiver time to take it and park, so the
    // messages sent between the two heap readings stay queued.
    sendMessage(pub, topic, data1, data2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long before = heapBytesInUse();
    for (long i = 0; i < messages; ++i) sendMessage(pub, topic, data1, data2);
    const long after = heapBytesInUse();
    release = true;
    release.notify_all();
    receiver.join();
    zmq_close(pub);
    return static_cast<double>(after - before) / messages;
}

double idleCpuMilliseconds(double seconds) {
    Context context;
    void* pub = makeSocket(context.handle, ZMQ_PUB);
    check(zmq_bind(pub, "inproc://idle"), "bind");
    void* sub = makeSocket(context.handle, ZMQ_SUB);
    check(zmq_setsockopt(sub, ZMQ_SUBSCRIBE, subscription, std::strlen(subscription)), "subscribe");
    check(zmq_connect(sub, "inproc://idle"), "connect");
    // Lets the work of connecting settle before the first reading. No thread receives here, and
    // the figure covers the whole process, ZeroMQ's background threads included.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = processCpuMilliseconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = processCpuMilliseconds() - before;
    zmq_close(sub);
    zmq_close(pub);
    return used;
}

}  // namespace tmbbench::zmq
