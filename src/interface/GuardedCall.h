// The frame every guarded operation runs in: it checks for a broker and the
// arguments, runs the action and turns every outcome into a result code, so
// that no exception ever reaches a C caller.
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

template <typename Action, typename Check>
vrel_MessageBroker_Ret guardedCall(Action action, Check precondition, bool requiresBroker) noexcept {
    if (requiresBroker && !currentBroker) return vrel_MessageBroker_Ret_Failure;
    if (detail::hasTest(precondition) && !precondition()) {
        return reportError(vrel_MessageBroker_Ret_Failure, "Preconditions failed");
    }
    try {
        action();
        return vrel_MessageBroker_Ret_Success;
    } catch (const std::exception& error) {
        return reportError(vrel_MessageBroker_Ret_Exception, detail::describe(error));
    } catch (...) {
        return reportError(vrel_MessageBroker_Ret_Exception, "Unknown exception");
    }
}

}  // namespace vrel::MessageBroker
