// An out-of-tree consumer found through find_package, using the C++ wrapper.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <TarnwellMessageBroker.hpp>

int main() {
    // These live outside the block so that they outlast the subscriber, whose callback captures
    // them by reference.
    std::mutex mutex;
    std::condition_variable arrived;
    std::string got;
    {
        tarnwell::Session session;
        tarnwell::Subscriber subscriber([&](std::string_view topic, std::string_view a, std::string_view b) {
            const std::lock_guard lock(mutex);
            got = std::string(topic) + " " + std::string(a) + " " + std::string(b);
            arrived.notify_one();
        });
        subscriber.subscribe("consumer");
        tarnwell::publish("consumer/cmake", "hello", "world");
        std::unique_lock lock(mutex);
        // The predicate also covers a message that arrived before the wait began. After a timeout
        // the text is still empty, so the final comparison turns it into exit code 1.
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !got.empty(); });
    }
    std::printf("cmake consumer received: %s\n", got.c_str());
    return got == "consumer/cmake hello world" ? 0 : 1;
}
