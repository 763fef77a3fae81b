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
using vrel::MqttBridge::EchoFilter;

EchoRun randomRun(std::mt19937& random, int contents, double lossRate) {
    EchoRun run;
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> content(0, contents - 1);
    std::bernoulli_distribution coin(0.5);
    std::bernoulli_distribution lose(lossRate);
    const int size = length(random);
    for (int i = 0; i < size; ++i) {
        const bool imported = coin(random);
        run.queue.push_back({imported, content(random), imported && lose(random)});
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
    int resynchronised = 0;
    constexpr int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        const EchoRun run = randomRun(random, 1 + round % 6, 0.0);
        const auto outcome = runEchoModel(run);
        if (outcome.givenUp != 0) {
            // Hosts copied three pending imports in order: taken for a loss.
            ++resynchronised;
            continue;
        }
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
    // With contents drawn from one to six values it happens; with real
    // traffic it takes a host mirroring the imports.
    EXPECT_LT(resynchronised, rounds / 50);
}

TEST(EchoFilter, AnImportTheLocalBrokerNeverDeliveredCostsAtMostTwoDuplicates) {
    std::mt19937 random(777);
    for (int round = 0; round < 20000; ++round) {
        EchoRun run = randomRun(random, 8, 0.1);
        // Hosts with contents of their own, so nothing is ambiguous, and
        // imports each distinct, as readings that change are.
        int next = 100;
        for (auto& m : run.queue) m.content = m.imported ? next++ : m.content;
        const auto outcome = runEchoModel(run);
        std::vector<int> hostsExported;
        int importsExported = 0;
        for (const int c : outcome.exported) {
            if (c < 100) {
                hostsExported.push_back(c);
            } else {
                ++importsExported;
            }
        }
        ASSERT_EQ(hostsExported, outcome.hostOrder) << "round " << round;
        ASSERT_LE(importsExported, 2 * outcome.lost) << "round " << round;
        if (outcome.lost == 0) {
            ASSERT_EQ(importsExported, 0) << "round " << round;
        }
    }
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
    EXPECT_EQ(exact.givenUp(), 0u);
}

}  // namespace
