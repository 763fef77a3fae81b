/*
 * Joins two strings into one payload and splits it again without copying: the decoded views point
 * into the payload, which must outlive them.
 */
#include "Payload.h"

namespace vrel::Bridges {

void appendPayload(std::string_view data1, std::string_view data2, std::string& out) {
    out.reserve(out.size() + data1.size() + 1 + data2.size());
    out.append(data1);
    out += '\0';
    out.append(data2);
}

bool decodePayload(std::string_view payload, std::string_view& data1, std::string_view& data2) noexcept {
    const std::size_t zero = payload.find('\0');
    if (zero == std::string_view::npos) {
        data1 = payload;
        data2 = {};
        return true;
    }
    // A zero byte at the very end is accepted and leaves data2 empty. On false, neither output is
    // touched.
    if (payload.find('\0', zero + 1) != std::string_view::npos) return false;
    data1 = payload.substr(0, zero);
    data2 = payload.substr(zero + 1);
    return true;
}

}  // namespace vrel::Bridges
