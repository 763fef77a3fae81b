// The C++ wrapper: a session, subscribers as lambdas, string_view topics.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "TarnwellMessageBroker.hpp"

// Two threads publish three readings each while two subscribers listen: one prints and counts
// every reading, the other throws on each message below plant/line1, which hands the exception to
// its error lambda. The main thread joins the publishers, publishes control/done and sleeps until
// the counting subscriber sees it. Delivery follows queue order, so all six readings are counted
// by then.
int main() {
    tarnwell::Session session;
    // Declared before the subscribers whose lambdas capture them, so these locals are destroyed
    // after both.
    std::atomic<int> readings{0};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;

    tarnwell::Subscriber all([&](std::string_view topic, std::string_view name, std::string_view value) {
        if (topic == "control/done") {
            // Setting the flag under the mutex keeps the notification from falling between main's
            // check of done and its sleep.
            const std::lock_guard lock(mutex);
            done = true;
            finished.notify_one();
            return;
        }
        ++readings;
        // A string_view need not end in a zero byte, so each one is printed with its length as
        // precision.
        std::printf("  %-24.*s %.*s = %.*s\n", static_cast<int>(topic.size()), topic.data(),
                    static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()), value.data());
    });
    all.subscribe("");  // everything

    tarnwell::Subscriber picky([](std::string_view, std::string_view,
                                  std::string_view) { throw std::runtime_error("picky subscriber failed"); },
                               [](std::exception_ptr error) {
                                   try {
                                       std::rethrow_exception(error);
                                   } catch (const std::exception& e) {
                                       std::printf("  (an exception from a subscriber was caught: %s)\n", e.what());
                                   }
                               });
    picky.subscribe("plant/line1");

    std::printf("Publishing from two threads\n");
    std::thread a([] {
        for (int i = 0; i < 3; ++i) tarnwell::publish("plant/line1/press", "pressure", std::to_string(100 + i));
    });
    std::thread b([] {
        for (int i = 0; i < 3; ++i) tarnwell::publish(std::string("plant/line2"), "speed", std::to_string(i * 5));
    });
    a.join();
    b.join();
    tarnwell::publish("control/done", "", "");
    {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done; });
    }
    std::printf("%d readings; a UUID for this run: %s\n", readings.load(), tarnwell::makeUuid().c_str());
    return 0;
}
