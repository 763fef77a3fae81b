// Which of the host's hooks the calling thread is inside. The library asks
// before it does something a hook must not do: destroying a broker from
// inside a hook could free the broker the interrupted call still uses, and
// waiting for a delivery from inside the error handler could wait for a
// callback that waits for the handler.
#pragma once

namespace vrel::MessageBroker {

enum class HostHook { errorHandler, logger };

// Marks the calling thread as inside a hook for its scope. Hooks nest: a
// handler may make a call that logs.
class HostHookScope {
public:
    explicit HostHookScope(HostHook hook) noexcept;
    ~HostHookScope();
    HostHookScope(const HostHookScope&) = delete;
    HostHookScope& operator=(const HostHookScope&) = delete;

private:
    HostHook hook;
};

bool insideHostHook() noexcept;      // the error handler or the logger
bool insideErrorHandler() noexcept;  // the error handler

}  // namespace vrel::MessageBroker
