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
    if (generator.get() == nullptr) generator.set(std::make_unique<boost::uuids::random_generator>());
}

void writeUuidV4(char* buffer) {
    // The generator draws 16 bytes in one request and sets the RFC 4122
    // version and variant bits.
    const boost::uuids::uuid value = (*generator.get())();
    const std::string text = boost::uuids::to_string(value);
    std::snprintf(buffer, 37, "%.36s", text.c_str());
}

}  // namespace vrel::MessageBroker
