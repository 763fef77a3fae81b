// Random version-4 UUIDs from the operating system's cryptographic source.
#pragma once

namespace vrel::MessageBroker {

// Makes the calling thread's generator ready, opening the random source on
// the thread's first call. Throws if it cannot be opened; the next call tries
// again. The generator is destroyed when the thread ends; on a thread whose
// generator has gone (it runs the process's exit handlers), nothing.
void prepareUuidGenerator();

// Writes 36 lower-case characters and a zero byte into `buffer` (37 bytes).
// Throws the generator's entropy error, with `buffer` untouched, when the
// random source fails. Requires prepareUuidGenerator() on this thread; a
// thread whose generator has gone opens the source for the one call.
void writeUuidV4(char* buffer);

}  // namespace vrel::MessageBroker
