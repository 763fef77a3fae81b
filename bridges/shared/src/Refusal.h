// The one error kind that means "refused": the configuration or the
// situation makes a start impossible before anything was attempted. The C
// interface turns it into vrel_MqttBridge_Ret_Refused; every other
// exception is a failure (vrel_MqttBridge_Ret_Failure).
//
// Thrown by the common library (the registry) and caught in the bridge
// libraries, so its type lives in the common library alone (its key
// function, the destructor, is defined there) and is visible.
#pragma once

#include <stdexcept>
#include <string>

#include "CommonLibrary.h"

namespace vrel::Bridges {

class TMB_BRIDGE_COMMON_API Refusal : public std::runtime_error {
public:
    explicit Refusal(const std::string& reason) : std::runtime_error(reason) {}
    Refusal(const Refusal&) = default;
    Refusal& operator=(const Refusal&) = default;
    ~Refusal() override;
};

}  // namespace vrel::Bridges
