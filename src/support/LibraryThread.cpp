#include "support/LibraryThread.h"

namespace vrel::MessageBroker {
namespace {
thread_local bool libraryThread = false;
}  // namespace

void markLibraryThread() noexcept { libraryThread = true; }

bool onLibraryThread() noexcept { return libraryThread; }

}  // namespace vrel::MessageBroker
