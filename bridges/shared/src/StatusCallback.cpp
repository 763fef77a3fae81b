#include "StatusCallback.h"

namespace vrel::Bridges {
namespace {

// Per thread, so no other thread reads it. A status callback that starts
// another bridge whose start reports (a NATS bridge's first connection)
// nests: the outer mark stays until the outer call returns.
thread_local bool inside = false;

}  // namespace

bool insideStatusCallback() noexcept { return inside; }

InsideStatusCallback::InsideStatusCallback() noexcept : outer(inside) { inside = true; }

InsideStatusCallback::~InsideStatusCallback() { inside = outer; }

}  // namespace vrel::Bridges
