#include "support/ThreadContext.h"

namespace vrel::MessageBroker {
namespace {

struct Context {
    Broker* owner = nullptr;  // set on the library's threads only
    LibraryThreadRole role = LibraryThreadRole::delivery;
    int handlerDepth = 0;  // how deep the thread is inside the error handler
    int loggerDepth = 0;   // and inside the logger
};

thread_local Context context;

int& depth(HostHook hook) noexcept {
    return hook == HostHook::errorHandler ? context.handlerDepth : context.loggerDepth;
}

}  // namespace

void markLibraryThread(Broker* owner, LibraryThreadRole role) noexcept {
    context.owner = owner;
    context.role = role;
}

Broker* libraryThreadOwner() noexcept { return context.owner; }

bool onDeliveryThreadOf(const Broker& owner) noexcept {
    return context.owner == &owner && context.role == LibraryThreadRole::delivery;
}

HostHookScope::HostHookScope(HostHook hook) noexcept : hook(hook) { ++depth(hook); }

HostHookScope::~HostHookScope() { --depth(hook); }

bool insideHostHook() noexcept { return context.handlerDepth > 0 || context.loggerDepth > 0; }

bool insideErrorHandler() noexcept { return context.handlerDepth > 0; }

}  // namespace vrel::MessageBroker
