// The one error kind that means "refused": the configuration or the
// situation makes a start impossible before anything was attempted. The C
// interface turns it into vrel_MqttBridge_Ret_Refused; every other
// exception is a failure (vrel_MqttBridge_Ret_Failure).
#pragma once

#include <stdexcept>
#include <string>

namespace vrel::Bridges {

class Refusal : public std::runtime_error {
public:
    explicit Refusal(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace vrel::Bridges
