#include "support/LibraryThread.h"

namespace vrel::MessageBroker {
namespace {
thread_local const void* threadOwner = nullptr;
}  // namespace

void markLibraryThread(const void* owner) noexcept { threadOwner = owner; }

const void* libraryThreadOwner() noexcept { return threadOwner; }

}  // namespace vrel::MessageBroker
