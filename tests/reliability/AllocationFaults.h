// Replaces the global operator new and delete of the test executable (and so
// of the library's code linked into it) with counting versions that can be
// told to fail the k-th allocation from now with std::bad_alloc.
#pragma once

#include <cstddef>

namespace tmbtest::faults {

// The k-th allocation from now (1: the next) on the calling thread throws;
// with `deliveryThread`, the k-th on the library's delivery thread instead.
// Allocations on other threads never fail.
void failAllocation(long k, bool deliveryThread = false);
void disarm();
bool fired();                    // whether the armed failure has happened
long liveAllocations();          // allocated and not yet freed, on every thread
long allocationsOnThisThread();  // made by the calling thread so far

}  // namespace tmbtest::faults
