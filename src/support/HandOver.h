// Named hand-over points between the library's threads: the few
// instructions between one thread's store and another thread's load where
// the races of a lock-free protocol live. A build with the CMake option
// TMB_INTERLEAVE (tests only; off in every shipped build and preset) can
// stop, delay or yield at each of them, so that tests reach interleavings a
// stress loop rarely hits. Without the option TMB_HAND_OVER(point) expands
// to nothing at all.
//
// With the option, each point does two things, in this order:
//   - runs the action a test installed for it (interleave::setAction), if
//     any: "block here until the test says go", "delay this clock read";
//   - if the environment variable TMB_INTERLEAVE_SEED holds a non-zero
//     number, yields now and then and sleeps a little now and then, in a
//     pattern drawn from that seed and the order in which threads first
//     pass a point.
#pragma once

#include <cstdint>

namespace vrel::MessageBroker {

enum class HandOver : std::uint8_t {
    deliveryBegin,     // DeliverySequence::begin, before the mark
    deliveryEnd,       // DeliverySequence::end, between the mark and the waiters' load
    awaitEnd,          // DeliverySequence::awaitEnd, between the count and the load
    queueTail,         // MessageQueue::push, between the tail exchange and the link
    queueSleepWord,    // MessageQueue::push, before the sleep word's load
    consumerSleep,     // MessageQueue::waitAndTake, between the announcement and the tail's load
    startStamp,        // Supervisor::deliveryStarted, between the stamp and the mark
    endStamp,          // Supervisor::deliveryFinished, between the mark and the claim's load
    watchdogLook,      // the watchdog, before it reads the sequence to look at a delivery
    watchdogSeen,      // the watchdog, after it saw a delivery running, before it claims it
    watchdogWake,      // the watchdog, as it returns from a sleep with a deadline
    watchdogClock,     // the watchdog, before each clock read that says how far a delivery got
    watchdogWarning,   // the watchdog, before each warning it writes
    registryMark,      // SubscriberRegistry, after a removal's mark
    registryVersion,   // SubscriberRegistry, after a move of its version
    registryErase,     // SubscriberRegistry, before entries are erased
    dispatchVersions,  // Dispatcher, after it read both versions
    count
};

}  // namespace vrel::MessageBroker

#if defined(TMB_INTERLEAVE)

#include <functional>

namespace vrel::MessageBroker {

void handOver(HandOver point) noexcept;

namespace interleave {

// What a point runs on every thread that passes it; an empty function
// removes it. The action runs with no lock of this module held and must not
// throw. Installing and removing are meant for a test's own thread, while
// the threads that pass the point may be running.
void setAction(HandOver point, std::function<void()> action);
void clearActions();
const char* name(HandOver point) noexcept;
// The seed in force (0: no random delays).
std::uint64_t seed() noexcept;

}  // namespace interleave
}  // namespace vrel::MessageBroker

#define TMB_HAND_OVER(point) ::vrel::MessageBroker::handOver(::vrel::MessageBroker::HandOver::point)

#else

#define TMB_HAND_OVER(point) static_cast<void>(0)

#endif
