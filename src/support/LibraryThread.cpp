/*
 * Keeps each thread's owner and role in thread-local variables, so setting and reading them needs
 * no lock.
 */
#include "support/LibraryThread.h"

namespace vrel::MessageBroker {
namespace {
thread_local const void* threadOwner = nullptr;
thread_local LibraryThreadRole threadRole = LibraryThreadRole::delivery;  // read only with an owner
}  // namespace

void markLibraryThread(const void* owner, LibraryThreadRole role) noexcept {
    threadOwner = owner;
    threadRole = role;
}

const void* libraryThreadOwner() noexcept { return threadOwner; }

bool onDeliveryThreadOf(const void* owner) noexcept {
    // Without the null test, a null owner would match an unmarked thread, whose role defaults to
    // delivery.
    return owner != nullptr && threadOwner == owner && threadRole == LibraryThreadRole::delivery;
}

}  // namespace vrel::MessageBroker
