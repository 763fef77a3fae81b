// Fuzz target: a sequence of create, destroy, subscribe, unsubscribe and
// publish calls through the C interface, with every delivery checked against
// a small model of the matching rule, the id order and the removal rules.
//
// Input bytes, one operation after another:
//   op % 6 == 0  create a subscriber
//             1  destroy subscriber [next byte]
//             2  subscribe subscriber [next byte] to [topic]
//             3  unsubscribe subscriber [next byte] from [topic]
//             4  publish to [topic]
//             5  publish to [topic]; the first subscriber called destroys
//                subscriber [next byte] from inside its callback
//   [topic]: a length byte (% 5), then that many bytes mapped to "a", "b", "/".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TarnwellMessageBroker.h"
#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

namespace {

using tmbtest::ruleMatches;

struct Subscriber {
    vrel_MessageBroker_Subscriber handle{};
    bool alive = true;
    std::set<std::string> topics;  // normalised
};

std::mutex mutex;
std::condition_variable changed;
std::vector<int> called;  // model indexes, for the message in flight
int flushes = 0;
std::vector<Subscriber>* model = nullptr;
int victim = -1;  // destroyed by the first callback of a kill message

void check(bool condition) {
    if (!condition) std::abort();
}

void onMessage(void* userData, const char* topic, const char* data1, const char*) {
    const int index = static_cast<int>(reinterpret_cast<std::intptr_t>(userData));
    if (std::string(topic) == "flush") {
        if (index != -1) return;
        const std::lock_guard lock(mutex);
        ++flushes;
        changed.notify_all();
        return;
    }
    bool first = false;
    {
        const std::lock_guard lock(mutex);
        first = called.empty();
        called.push_back(index);
    }
    if (first && std::string(data1) == "kill" && victim >= 0) {
        check(vrel_MessageBroker_destroySubscriber(&(*model)[victim].handle) == 0);
    }
}

void flush() {
    int target = 0;
    {
        const std::lock_guard lock(mutex);
        target = flushes + 1;
    }
    check(vrel_MessageBroker_publish("flush", "", "") == 0);
    std::unique_lock lock(mutex);
    check(changed.wait_for(lock, std::chrono::seconds(20), [&] { return flushes >= target; }));
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    int next() { return at < size ? data[at++] : 0; }
    std::string topic() {
        std::string t;
        for (int length = next() % 5; length > 0; --length) t += "ab/"[next() % 3];
        return t;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Subscriber> subscribers;
    model = &subscribers;
    subscribers.reserve(256);
    check(vrel_MessageBroker_init() == 0);
    vrel_MessageBroker_Subscriber flusher{};
    check(vrel_MessageBroker_createSubscriber(&flusher, onMessage, reinterpret_cast<void*>(std::intptr_t{-1})) == 0);
    check(vrel_MessageBroker_subscribe(&flusher, "flush") == 0);

    Reader in{data, size};
    while (in.more() && subscribers.size() < 256) {
        const int op = in.next() % 6;
        const auto pick = [&]() -> Subscriber* {
            if (subscribers.empty()) return nullptr;
            return &subscribers[static_cast<std::size_t>(in.next()) % subscribers.size()];
        };
        if (op == 0) {
            Subscriber& s = subscribers.emplace_back();
            const auto index = static_cast<std::intptr_t>(subscribers.size() - 1);
            check(vrel_MessageBroker_createSubscriber(&s.handle, onMessage, reinterpret_cast<void*>(index)) == 0);
            check(s.handle.id == static_cast<int>(index) + 1);  // ids follow creation, after the flusher's 0
        } else if (op == 1) {
            if (Subscriber* s = pick()) {
                check(vrel_MessageBroker_destroySubscriber(&s->handle) == 0);
                s->alive = false;
                s->topics.clear();
            }
        } else if (op == 2 || op == 3) {
            Subscriber* s = pick();
            const std::string topic = in.topic();
            if (s == nullptr) continue;
            const std::string stored(vrel::MessageBroker::SubscriptionTable::normalizeTopic(topic));
            if (op == 2) {
                check(vrel_MessageBroker_subscribe(&s->handle, topic.c_str()) == 0);
                // A destroyed id may be subscribed again; it is never called.
                s->topics.insert(stored);
            } else {
                check(vrel_MessageBroker_unsubscribe(&s->handle, topic.c_str()) == 0);
                s->topics.erase(stored);
            }
        } else {
            const std::string topic = in.topic();
            std::vector<int> expected;
            for (std::size_t i = 0; i < subscribers.size(); ++i) {
                if (!subscribers[i].alive) continue;
                for (const std::string& t : subscribers[i].topics) {
                    if (ruleMatches(t, topic)) {
                        expected.push_back(static_cast<int>(i));
                        break;
                    }
                }
            }
            victim = -1;
            if (op == 5 && !subscribers.empty()) {
                victim = static_cast<int>(static_cast<std::size_t>(in.next()) % subscribers.size());
                if (!expected.empty() && subscribers[victim].alive) {
                    // Destroyed from inside the first callback: skipped if its
                    // turn has not come; the first one finishes its own call.
                    if (victim != expected.front()) std::erase(expected, victim);
                }
            }
            {
                const std::lock_guard lock(mutex);
                called.clear();
            }
            check(vrel_MessageBroker_publish(topic.c_str(), op == 5 ? "kill" : "", "") == 0);
            flush();
            {
                const std::lock_guard lock(mutex);
                check(called == expected);
            }
            if (victim >= 0 && !expected.empty()) {
                subscribers[victim].alive = false;
                subscribers[victim].topics.clear();
            }
        }
    }
    check(vrel_MessageBroker_terminate() == 0);
    model = nullptr;
    return 0;
}
