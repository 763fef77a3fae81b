// The echo filter against a model: random interleavings of host messages
// and imports, with equal contents on purpose.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "EchoFilter.h"
#include "EchoModel.h"

namespace {

using bridgetest::EchoRun;
using bridgetest::runEchoModel;
using vrel::Bridges::EchoFilter;

EchoRun randomRun(std::mt19937& random, int contents) {
    EchoRun run;
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> content(0, contents - 1);
    std::bernoulli_distribution coin(0.5);
    const int size = length(random);
    for (int i = 0; i < size; ++i) {
        const bool imported = coin(random);
        run.queue.push_back({imported, content(random)});
    }
    for (int i = 0; i < 2 * size; ++i) run.schedule.push_back(coin(random));
    return run;
}

std::map<int, int> counted(const std::vector<int>& contents) {
    std::map<int, int> counts;
    for (const int c : contents) ++counts[c];
    return counts;
}

TEST(EchoFilter, NoImportIsEverExportedAndHostMessagesKeepTheirOrder) {
    std::mt19937 random(12345);
    int ambiguousRuns = 0;
    for (int round = 0; round < 20000; ++round) {
        const EchoRun run = randomRun(random, 1 + round % 6);
        const auto outcome = runEchoModel(run);
        // Exact in number whatever happens: each content leaves as often as
        // hosts published it.
        ASSERT_EQ(counted(outcome.exported), counted(outcome.hostOrder)) << "round " << round;
        if (outcome.ambiguous) {
            ++ambiguousRuns;
        } else {
            ASSERT_EQ(outcome.exported, outcome.hostOrder) << "round " << round;
        }
    }
    EXPECT_GT(ambiguousRuns, 100) << "the model should meet equal contents often";
}

TEST(EchoFilter, AHostStreamMirroringTheImportsLeavesExactlyOnce) {
    // The host publishes what arrives, message for message, while it
    // arrives: each host copy may be taken for the import, but as many
    // leave as the host published.
    EchoRun run;
    for (int i = 0; i < 50; ++i) {
        run.queue.push_back({true, i});
        run.queue.push_back({false, i});
        run.queue.push_back({false, i});
    }
    for (int i = 0; i < 150; ++i) {
        run.schedule.push_back(false);
        if (i % 3 == 2) run.schedule.push_back(true);
    }
    const auto outcome = runEchoModel(run);
    EXPECT_EQ(counted(outcome.exported), counted(outcome.hostOrder));
}

TEST(EchoFilter, BoundsRefuseNewExpectationsAndAFailedPublishIsForgotten) {
    EchoFilter filter(2, 1000);
    EXPECT_TRUE(filter.expect("a", "1", ""));
    EXPECT_TRUE(filter.expect("b", "2", ""));
    EXPECT_FALSE(filter.expect("c", "3", "")) << "two at most";
    filter.forgetLast();
    EXPECT_EQ(filter.pending(), 1u);
    EXPECT_FALSE(filter.isEcho("b", "2", "")) << "forgotten";
    EXPECT_TRUE(filter.isEcho("a", "1", ""));
    EXPECT_EQ(filter.pending(), 0u);

    EchoFilter small(100, 10);
    EXPECT_FALSE(small.expect("topic", "too long", "")) << "over the byte bound";
    // Strings that only concatenate alike are different messages.
    EchoFilter exact(10, 1000);
    EXPECT_TRUE(exact.expect("a", "bc", ""));
    EXPECT_FALSE(exact.isEcho("ab", "c", ""));
    EXPECT_FALSE(exact.isEcho("a", "b", "c"));
    EXPECT_TRUE(exact.isEcho("a", "bc", ""));
}

}  // namespace
