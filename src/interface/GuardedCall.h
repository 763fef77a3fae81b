// The frame every guarded operation runs in: it finds the broker the call
// acts on, checks the arguments, runs the action and turns every outcome
// into a result code, so that no exception ever reaches a C caller.
//
// It is a template so that the small lambdas the operations build are called
// directly: no type-erased wrapper, no allocation on the way in.
#pragma once

#include <exception>
#include <type_traits>

#include "TarnwellMessageBroker.h"
#include "interface/LibraryState.h"
#include "interface/Reporting.h"

namespace vrel::MessageBroker {

// The precondition of operations that test nothing.
struct NoCheck {};
inline constexpr NoCheck noCheck{};

namespace detail {

inline const char* describe(const std::exception& error) noexcept {
    const char* text = error.what();
    return (text != nullptr && *text != '\0') ? text : "Unknown exception";
}

}  // namespace detail

// An action that takes a Broker& needs one: the broker is looked up once
// (brokerForCall) and handed to it, so the whole call acts on one broker,
// and the call returns 1, silently, when there is none. An action that
// takes nothing runs without a broker. `check` is noCheck or a callable
// returning bool; when it returns false, the action does not run and the
// call returns 1 with "Preconditions failed".
template <typename Action, typename Check>
vrel_MessageBroker_Ret guardedCall(Action action, Check check) noexcept {
    constexpr bool needsBroker = std::is_invocable_v<Action&, Broker&>;
    static_assert(needsBroker != std::is_invocable_v<Action&>, "an action takes a Broker& or nothing");
    static_assert(std::is_same_v<Check, NoCheck> || std::is_nothrow_invocable_r_v<bool, Check&>,
                  "a precondition is noCheck or a callable that returns bool and does not throw");
    Broker* broker = nullptr;
    if constexpr (needsBroker) {
        broker = brokerForCall();
        if (broker == nullptr) return vrel_MessageBroker_Ret_Failure;
    }
    if constexpr (!std::is_same_v<Check, NoCheck>) {
        if (!check()) return reportError(vrel_MessageBroker_Ret_Failure, "Preconditions failed");
    }
    try {
        if constexpr (needsBroker) {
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
