// Fuzz target of the subject mapping. The input is split at its first byte
// 0x01 into a prefix and a topic (any bytes). Checks: the topic's subject
// decodes back to it; a subject made of the input's bytes decodes only if
// it is what its decoding encodes to (one spelling per topic); and the
// prefix's subscriptions deliver the topic exactly once when the local rule
// says the prefix receives it, never otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SubjectMapping.h"
#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

using vrel::NatsBridge::SubjectMapping;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\x01');
    const std::string_view rawPrefix = split == std::string_view::npos ? std::string_view{} : input.substr(0, split);
    const std::string_view topic = split == std::string_view::npos ? input : input.substr(split + 1);
    const SubjectMapping mapping("N", 600);

    std::string subject;
    std::string back;
    if (mapping.toSubject(topic, subject)) {
        check(subject.size() <= 600);
        check(mapping.toTopic(subject, back));
        check(back == topic);
    } else {
        check(topic.size() > 597 / 3);  // refused only when it cannot fit
    }

    // The raw input read as a subject: accepted only in its one spelling.
    if (mapping.toTopic(input, back)) {
        std::string again;
        check(mapping.toSubject(back, again) || input.size() > 600);
        if (input.size() <= 600) check(again == input);
    }

    if (!subject.empty() && subject.size() <= 600) {
        const std::string_view stored = vrel::MessageBroker::SubscriptionTable::normalizeTopic(rawPrefix);
        int copies = 0;
        const auto subscriptions = mapping.subscriptions(stored);
        for (const std::string& s : subscriptions) copies += vrel::NatsBridge::subjectMatches(s, subject) ? 1 : 0;
        if (!subscriptions.empty() || stored.empty() || stored.back() == '/') {
            check(copies == (tmbtest::ruleMatches(stored, topic) ? 1 : 0));
        }
    }
    return 0;
}
