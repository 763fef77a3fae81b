#include "support/HostHooks.h"

namespace vrel::MessageBroker {
namespace {

// Per thread, how deep it is inside each kind of hook.
thread_local int handlerDepth = 0;
thread_local int loggerDepth = 0;

int& depth(HostHook hook) noexcept { return hook == HostHook::errorHandler ? handlerDepth : loggerDepth; }

}  // namespace

HostHookScope::HostHookScope(HostHook hook) noexcept : hook(hook) { ++depth(hook); }

HostHookScope::~HostHookScope() { --depth(hook); }

bool insideHostHook() noexcept { return handlerDepth > 0 || loggerDepth > 0; }

bool insideErrorHandler() noexcept { return handlerDepth > 0; }

}  // namespace vrel::MessageBroker
