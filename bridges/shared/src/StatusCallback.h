// A bridge's status events, handed to the host's status callback with a
// text made for people. Which thread calls it is the bridge's to say (the
// MQTT bridge's network thread; a NATS bridge's own threads or libnats's),
// and on each of those the rule is the same: the callback must return
// quickly, and nothing a bridge does from inside it may block on or destroy
// the bridge. So the thread is marked while the callback runs, and stop()
// is refused there (insideStatusCallback); whatever a C++ callback throws
// is swallowed, losing that one report. No text holds a credential.
#pragma once

#include <string>

namespace vrel::Bridges {

// Whether the calling thread is inside a bridge's status callback, any
// bridge's of this library.
bool insideStatusCallback() noexcept;

// Marks the calling thread as inside a status callback for its lifetime.
class InsideStatusCallback {
public:
    InsideStatusCallback() noexcept;
    ~InsideStatusCallback();
    InsideStatusCallback(const InsideStatusCallback&) = delete;
    InsideStatusCallback& operator=(const InsideStatusCallback&) = delete;

private:
    bool outer;
};

// The host's callback and its user data, as the configuration gave them.
template <typename Event>
class StatusCallback {
public:
    using Function = void (*)(void* userData, Event event, const char* text);

    StatusCallback(Function function, void* userData) noexcept : function(function), userData(userData) {}

    void report(Event event, const std::string& text) const noexcept {
        if (function == nullptr) return;
        const InsideStatusCallback inside;
        try {
            function(userData, event, text.c_str());
        } catch (...) {
            // A C++ callback that throws loses its report; the bridge goes on.
        }
    }

private:
    Function function;
    void* userData;
};

}  // namespace vrel::Bridges
