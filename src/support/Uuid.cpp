#include "support/Uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "support/platform/PerThread.h"

namespace vrel::MessageBroker {
namespace {

// One generator per thread: it holds the thread's handle on the random
// source, so no lock is needed and the source is opened once per thread.
PerThread<boost::uuids::random_generator> generator;

}  // namespace

void prepareUuidGenerator() {
    if (generator.get() == nullptr && !generator.ended()) {
        generator.set(std::make_unique<boost::uuids::random_generator>());
    }
}

void writeUuidV4(char* buffer) {
    // The generator draws 16 bytes in one request and sets the RFC 4122
    // version and variant bits. A thread whose generator has gone (one that
    // ends the process, in its exit handlers) opens the source for the call.
    boost::uuids::uuid value;
    if (boost::uuids::random_generator* mine = generator.get()) {
        value = (*mine)();
    } else {
        boost::uuids::random_generator once;
        value = once();
    }
    const std::string text = boost::uuids::to_string(value);
    std::snprintf(buffer, 37, "%.36s", text.c_str());
}

}  // namespace vrel::MessageBroker
