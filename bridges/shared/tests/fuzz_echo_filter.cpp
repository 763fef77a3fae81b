// Fuzz target: the echo filter against its model (EchoModel.h). Input bytes,
// two per queued message (kind and content, content % 4 so that equal ones
// are common), then one bit per scheduling step. Whatever the interleaving,
// each content leaves as often as hosts published it, and in the hosts'
// order whenever no host message met an equal import still expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "EchoModel.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::map<int, int> counted(const std::vector<int>& contents) {
    std::map<int, int> counts;
    for (const int c : contents) ++counts[c];
    return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t messages = std::min<std::size_t>(data[0] % 64, (size - 1) / 2);
    bridgetest::EchoRun run;
    for (std::size_t i = 0; i < messages; ++i) {
        run.queue.push_back({(data[1 + 2 * i] & 1) != 0, data[2 + 2 * i] % 4});
    }
    for (std::size_t at = 1 + 2 * messages; at < size; ++at) {
        for (int bit = 0; bit < 8; ++bit) run.schedule.push_back(((data[at] >> bit) & 1) != 0);
    }
    const bridgetest::EchoOutcome outcome = bridgetest::runEchoModel(run);
    check(counted(outcome.exported) == counted(outcome.hostOrder));
    if (!outcome.ambiguous) check(outcome.exported == outcome.hostOrder);
    return 0;
}
