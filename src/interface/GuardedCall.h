// The frame every guarded operation runs in: it finds the broker the call
// acts on, checks the arguments, runs the action and turns every outcome
// into a result code, so that no exception ever reaches a C caller.
//
// It is a template so that the small lambdas the operations build are called
// directly: no type-erased wrapper, no allocation on the way in.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "TarnwellMessageBroker.h"
#include "interface/LibraryState.h"
#include "interface/Reporting.h"

namespace vrel::MessageBroker {

namespace detail {

// A precondition "exists" unless it is an empty std::function such as
// noPrecondition; plain lambdas always test.
template <typename Check>
bool hasTest(const Check& precondition) noexcept {
    if constexpr (std::is_same_v<Check, Precondition>) {
        return static_cast<bool>(precondition);
    } else {
        return true;
    }
}

inline const char* describe(const std::exception& error) noexcept {
    const char* text = error.what();
    return (text != nullptr && *text != '\0') ? text : "Unknown exception";
}

}  // namespace detail

// With `requiresBroker`, the broker is looked up once (brokerForCall) and
// the call returns 1, silently, when there is none; an action that takes a
// Broker& receives that broker, so the whole call acts on one broker.
template <typename Action, typename Check>
vrel_MessageBroker_Ret guardedCall(Action action, Check precondition, bool requiresBroker) noexcept {
    Broker* broker = nullptr;
    if (requiresBroker) {
        broker = brokerForCall();
        if (broker == nullptr) return vrel_MessageBroker_Ret_Failure;
    }
    if (detail::hasTest(precondition) && !precondition()) {
        return reportError(vrel_MessageBroker_Ret_Failure, "Preconditions failed");
    }
    try {
        if constexpr (std::is_invocable_v<Action&, Broker&>) {
            action(*broker);
        } else {
            action();
        }
        return vrel_MessageBroker_Ret_Success;
    } catch (const std::exception& error) {
        return reportError(vrel_MessageBroker_Ret_Exception, detail::describe(error));
    } catch (...) {
        return reportError(vrel_MessageBroker_Ret_Exception, "Unknown exception");
    }
}

}  // namespace vrel::MessageBroker
