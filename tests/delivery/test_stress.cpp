// Publishers and subscriber churn at the same time: the stable subscribers
// receive every message exactly once, each publisher's in its order.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

struct Received {
    std::mutex mutex;
    std::map<int, std::vector<int>> byPublisher;  // publisher -> sequence numbers

    static void callback(void* userData, const char* topic, const char* data1, const char*) {
        auto* self = static_cast<Received*>(userData);
        const int publisher = topic[std::string_view(topic).rfind('p') + 1] - '0';
        const std::lock_guard lock(self->mutex);
        self->byPublisher[publisher].push_back(std::atoi(data1));
    }
};

class Stress : public BrokerTest {};

TEST_F(Stress, PublishersAndChurnLoseAndReorderNothing) {
    constexpr int publishers = 4;
    constexpr int perPublisher = 20'000;
    Received everything;
    Received onlyP1;
    Received churned;
    vrel_MessageBroker_Subscriber all{};
    vrel_MessageBroker_Subscriber p1{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&all, Received::callback, &everything), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&all, "stress"), 0);
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&p1, Received::callback, &onlyP1), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&p1, "stress/p1/"), 0);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> publishing{true};
    std::atomic<int> churnCycles{0};
    std::thread churn([&] {
        while (publishing) {
            vrel_MessageBroker_Subscriber s{};
            EXPECT_EQ(vrel_MessageBroker_createSubscriber(&s, Received::callback, &churned), 0);
            EXPECT_EQ(vrel_MessageBroker_subscribe(&s, "stress/p0"), 0);
            EXPECT_EQ(vrel_MessageBroker_subscribe(&s, "stress/p2"), 0);
            EXPECT_EQ(vrel_MessageBroker_unsubscribe(&s, "stress/p2"), 0);
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&s), 0);
            ++churnCycles;
        }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([p] {
            const std::string topic = "stress/p" + std::to_string(p);
            for (int i = 0; i < perPublisher; ++i) {
                ASSERT_EQ(vrel_MessageBroker_publish(topic.c_str(), std::to_string(i).c_str(), "payload"), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    publishing = false;
    churn.join();
    inbox.flush();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (int p = 0; p < publishers; ++p) {
        const std::vector<int>& got = everything.byPublisher[p];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(perPublisher)) << "publisher " << p;
        for (int i = 0; i < perPublisher; ++i) ASSERT_EQ(got[i], i) << "publisher " << p;
    }
    ASSERT_EQ(onlyP1.byPublisher.size(), 1u);
    EXPECT_EQ(onlyP1.byPublisher[1], everything.byPublisher[1]);
    // Churned subscribers see pieces of p0 and p2, never out of order.
    for (const auto& [publisher, sequence] : churned.byPublisher) {
        EXPECT_TRUE(publisher == 0 || publisher == 2) << publisher;
        for (std::size_t i = 1; i < sequence.size(); ++i) {
            // A new churn subscriber may start after the last one stopped.
            EXPECT_GT(sequence[i], sequence[i - 1]) << "publisher " << publisher;
        }
    }
    std::cout << "[ figures  ] " << publishers * perPublisher << " messages in " << seconds << " s ("
              << publishers * perPublisher / seconds << " msg/s) with " << churnCycles << " churn cycles, "
              << churned.byPublisher[0].size() + churned.byPublisher[2].size() << " churn deliveries\n";
}

// The delivery thread spins for a few microseconds before it sleeps. Short
// bursts, each from a thread that never published before, with pauses on
// both sides of that window, cross every path of the hand-over: taken while
// spinning, woken from sleep, and the publish that lands just as the
// consumer announces its sleep.
TEST_F(Stress, BurstsFromFreshThreadsAroundTheSpinWindowAreAllDelivered) {
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;  // (round, index)
        static void callback(void* userData, const char*, const char* data1, const char* data2) {
            auto* self = static_cast<Log*>(userData);
            const std::lock_guard lock(self->mutex);
            self->seen.emplace_back(std::atoi(data1), std::atoi(data2));
        }
    } log;
    vrel_MessageBroker_Subscriber subscriber{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&subscriber, Log::callback, &log), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&subscriber, "wake"), 0);

    constexpr int rounds = 400;
    const std::chrono::microseconds pauses[] = {0us, 1us, 3us, 6us, 10us, 15us, 25us, 60us, 200us};
    std::vector<int> bursts;
    for (int round = 0; round < rounds; ++round) {
        const int burst = 1 + (round * 7) % 13;
        bursts.push_back(burst);
        std::thread publisher([round, burst] {
            for (int i = 0; i < burst; ++i) {
                ASSERT_EQ(vrel_MessageBroker_publish("wake", std::to_string(round).c_str(), std::to_string(i).c_str()),
                          0);
            }
        });
        publisher.join();
        // A busy pause: sleeping would overshoot the window by far.
        const auto until = std::chrono::steady_clock::now() + pauses[round % std::size(pauses)];
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    inbox.flush();
    std::vector<std::pair<int, int>> expected;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < bursts[round]; ++i) expected.emplace_back(round, i);
    }
    const std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.seen, expected);
}

}  // namespace
}  // namespace tmbtest
