// One published message: three strings owned by value, in publish order.
#pragma once

#include <string>

namespace vrel::MessageBroker {

class Message {
public:
    Message() = default;
    Message(std::string topic, std::string data1, std::string data2) noexcept
        : topicText(std::move(topic)), data1Text(std::move(data1)), data2Text(std::move(data2)) {}

    const std::string& topic() const noexcept { return topicText; }
    const std::string& data1() const noexcept { return data1Text; }
    const std::string& data2() const noexcept { return data2Text; }

private:
    std::string topicText;
    std::string data1Text;
    std::string data2Text;
};

}  // namespace vrel::MessageBroker
