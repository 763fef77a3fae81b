/// @file TarnwellMessageBroker.hpp
/// @brief C++ face of TarnwellMessageBroker: header-only, built on nothing but the ten
/// C functions of TarnwellMessageBroker.h, so it adds nothing to the ABI.
///
/// @code
///   tarnwell::Session session;                         // init ... terminate
///   tarnwell::Subscriber s([](std::string_view topic, std::string_view a, std::string_view b) { ... });
///   s.subscribe("sensors");
///   tarnwell::publish("sensors/a/b", "temperature", "21.5");
/// @endcode
///
/// Errors are reported as exceptions: tarnwell::Error, a std::runtime_error
/// carrying the call's result code (1: no broker or a null argument, 2: the
/// operation failed). The error handler, if installed, still receives the
/// library's own text for the failure.
///
/// Callbacks run on the library's delivery thread. An exception thrown by a
/// C++ subscriber never reaches the C library: the wrapper catches it and
/// hands it to the subscriber's error callback, if one was given, or drops it.
/// The rules of the C interface hold: no Session may be created or destroyed
/// inside a callback, the error handler or the logger.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "TarnwellMessageBroker.h"

/// The C++ faces of TarnwellMessageBroker and TarnwellMqttBridge.
namespace tarnwell {

/// A call of the C interface that did not succeed, with its result code.
class Error : public std::runtime_error {
public:
    /// @param code the call's result
    /// @param call the C function's name, for the text
    Error(vrel_MessageBroker_Ret code, const char* call)
        : std::runtime_error(std::string(call) + " failed with result " + std::to_string(static_cast<int>(code))),
          resultCode(code) {}
    /// @return vrel_MessageBroker_Ret_Failure or vrel_MessageBroker_Ret_Exception
    vrel_MessageBroker_Ret code() const noexcept { return resultCode; }

private:
    vrel_MessageBroker_Ret resultCode;
};

namespace detail {
inline void check(vrel_MessageBroker_Ret code, const char* call) {
    if (code != vrel_MessageBroker_Ret_Success) throw Error(code, call);
}
}  // namespace detail

/// Initialises the broker for its lifetime; a second Session replaces the
/// broker, as vrel_MessageBroker_init does. Never created or destroyed inside
/// a callback, the error handler or the logger.
class Session {
public:
    /// Calls vrel_MessageBroker_init; throws Error when it fails.
    Session() { detail::check(vrel_MessageBroker_init(), "vrel_MessageBroker_init"); }
    /// Calls vrel_MessageBroker_terminate: queued messages are dropped.
    ~Session() { vrel_MessageBroker_terminate(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

/// A subscriber whose callback is any C++ callable; destroyed with its owner.
/// Destroy it before its Session.
class Subscriber {
public:
    /// Called on the delivery thread for every matching message.
    using Callback = std::function<void(std::string_view topic, std::string_view data1, std::string_view data2)>;
    /// Receives what the callback threw, on the delivery thread.
    using ErrorCallback = std::function<void(std::exception_ptr)>;

    /// Creates the subscriber (vrel_MessageBroker_createSubscriber); throws Error when that fails.
    /// @param callback called for every matching message
    /// @param onError receives what `callback` throws; null: it is dropped
    explicit Subscriber(Callback callback, ErrorCallback onError = nullptr)
        : state(std::make_unique<State>(
              State{std::make_shared<Handlers>(Handlers{std::move(callback), std::move(onError)})})) {
        detail::check(vrel_MessageBroker_createSubscriber(&handle, &Subscriber::deliver, state.get()),
                      "vrel_MessageBroker_createSubscriber");
    }
    /// Destroys the subscriber (vrel_MessageBroker_destroySubscriber): on a host
    /// thread, waits for its running callback.
    ~Subscriber() { reset(); }

    /// Takes over the other's subscriber; the other is left empty.
    /// @param other the subscriber moved from
    Subscriber(Subscriber&& other) noexcept : handle(other.handle), state(std::move(other.state)) {}
    /// Destroys this subscriber, then takes over the other's.
    /// @param other the subscriber moved from
    /// @return this subscriber
    Subscriber& operator=(Subscriber&& other) noexcept {
        if (this != &other) {
            reset();
            handle = other.handle;
            state = std::move(other.state);
        }
        return *this;
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    /// Subscribes to `topic` and everything below it; throws Error when that fails.
    /// @param topic the topic
    void subscribe(std::string_view topic) const {
        const std::string text(topic);
        detail::check(vrel_MessageBroker_subscribe(&handle, text.c_str()), "vrel_MessageBroker_subscribe");
    }
    /// Removes one subscription; throws Error when that fails.
    /// @param topic the topic subscribed to
    void unsubscribe(std::string_view topic) const {
        const std::string text(topic);
        detail::check(vrel_MessageBroker_unsubscribe(&handle, text.c_str()), "vrel_MessageBroker_unsubscribe");
    }

    /// @return the subscriber's id
    std::int32_t id() const noexcept { return handle.id; }

private:
    struct Handlers {
        Callback callback;
        ErrorCallback onError;
    };
    // What the library holds as user data. The handlers are shared so that a
    // subscriber destroyed from inside its own callback keeps them alive
    // until that call has returned.
    struct State {
        std::shared_ptr<Handlers> handlers;
    };

    static void deliver(void* userData, const char* topic, const char* data1, const char* data2) noexcept {
        const std::shared_ptr<Handlers> handlers = static_cast<State*>(userData)->handlers;
        try {
            handlers->callback(topic, data1, data2);
        } catch (...) {
            if (handlers->onError) {
                try {
                    handlers->onError(std::current_exception());
                } catch (...) {
                    // An error callback that throws loses its error.
                }
            }
        }
    }

    // Once destroySubscriber has succeeded, the library never calls the
    // callback again (and, on a host thread, it is not running), so the
    // state can go; so it can when there is no broker, which takes its
    // subscribers with it. A destroy that failed leaves the subscriber
    // registered: its state is then kept for good rather than freed under
    // the library.
    void reset() noexcept {
        if (!state) return;
        if (vrel_MessageBroker_destroySubscriber(&handle) == vrel_MessageBroker_Ret_Exception) {
            static_cast<void>(state.release());
            return;
        }
        state.reset();
    }

    vrel_MessageBroker_Subscriber handle{};
    std::unique_ptr<State> state;
};

/// Queues a message for delivery (vrel_MessageBroker_publish); returns without
/// waiting for subscribers. Throws Error when that fails.
/// @param topic the topic
/// @param data1,data2 the message's two strings
inline void publish(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::string t(topic);
    const std::string a(data1);
    const std::string b(data2);
    detail::check(vrel_MessageBroker_publish(t.c_str(), a.c_str(), b.c_str()), "vrel_MessageBroker_publish");
}

/// The same without copies, for text that is already zero-terminated.
/// @param topic the topic
/// @param data1,data2 the message's two strings
inline void publish(const char* topic, const char* data1, const char* data2) {
    detail::check(vrel_MessageBroker_publish(topic, data1, data2), "vrel_MessageBroker_publish");
}

/// A new random version-4 UUID (vrel_MessageBroker_makeUUIDv4); throws Error when that fails.
/// @return its 36-character lower-case form
inline std::string makeUuid() {
    char buffer[37];
    detail::check(vrel_MessageBroker_makeUUIDv4(buffer), "vrel_MessageBroker_makeUUIDv4");
    return std::string(buffer, 36);
}

}  // namespace tarnwell
