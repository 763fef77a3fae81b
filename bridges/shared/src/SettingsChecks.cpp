/*
 * Small checks that turn raw C configuration values into C++ ones, reporting a bad value through
 * the result instead of throwing a refusal.
 */
#include "SettingsChecks.h"

namespace vrel::Bridges {

std::string deadEndPrefix(std::string_view prefix) {
    if (prefix.size() >= 2 && prefix.substr(prefix.size() - 2) == "//") {
        return "the prefix \"" + std::string(prefix) + "\" ends with \"//\": no topic falls under it";
    }
    return {};
}

bool dropPolicyOf(int value, ExportQueue::Policy& policy) noexcept {
    // An unknown value leaves `policy` as it was.
    if (value != 0 && value != 1) return false;
    policy = value == 1 ? ExportQueue::Policy::dropOldest : ExportQueue::Policy::dropNewest;
    return true;
}

std::optional<std::string> optionalText(const char* text) {
    // Null and "" stay distinct: null gives no value, "" gives an empty string.
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace vrel::Bridges
