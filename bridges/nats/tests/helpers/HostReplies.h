// Reading what a NATS bridge host process (nats_bridge_host.cpp) answers.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace natstest {

// The name=value words of a reply line such as "COUNTERS exported=3
// imported=2"; other words are passed over.
inline std::map<std::string, std::uint64_t> countersIn(const std::string& line) {
    std::map<std::string, std::uint64_t> values;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) values[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
    }
    return values;
}

}  // namespace natstest
