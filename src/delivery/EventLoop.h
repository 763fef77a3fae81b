// The delivery thread: takes messages off the queue one at a time, matches
// each against the subscriptions in force at that moment and dispatches it.
#pragma once

namespace vrel::MessageBroker {

class Broker;

// The thread's entry: logs its start and end, and a failure of the loop.
void eventLoopMain(Broker& broker) noexcept;

// The loop itself; returns when a stop is requested, throws on a failure.
void runEventLoop(Broker& broker);

}  // namespace vrel::MessageBroker
