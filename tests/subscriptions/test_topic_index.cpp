// The open-addressing topic index against a std::map model, through growth,
// shrinking and removal in random order, with a random hash and with one
// that makes whole groups of topics collide; the topic hash in pieces
// against the hash byte by byte; and the union of sorted id lists against
// std::set_union.
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subscriptions/MatchSet.h"
#include "subscriptions/TopicIndex.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::MatchSet;
using vrel::MessageBroker::TopicHash;
using vrel::MessageBroker::TopicIndex;

// Every entry of the model is found at the address it was given; every
// topic that was removed is not found.
void expectAgrees(const TopicIndex& index, const std::map<std::string, const TopicIndex::Entry*>& model,
                  const std::vector<std::string>& universe) {
    ASSERT_EQ(index.size(), model.size());
    for (const std::string& topic : universe) {
        const auto held = model.find(topic);
        const TopicIndex::Entry* found = index.find(topic);
        if (held == model.end()) {
            ASSERT_EQ(found, nullptr) << '"' << topic << '"';
        } else {
            ASSERT_EQ(found, held->second) << '"' << topic << '"';
            ASSERT_EQ(found->topic(), topic);
        }
    }
}

TEST(TopicIndex, AgreesWithAModelThroughGrowthAndRemovalInRandomOrder) {
    // Base 1 sums the bytes: the topics below fall into a few dozen hashes,
    // so runs of slots are long and removals close holes across them.
    std::vector<std::string> universe;
    for (int i = 0; i < 3000; ++i) universe.push_back("t/" + std::to_string(i * 7919 % 10007));
    for (const bool colliding : {false, true}) {
        TopicIndex index = colliding ? TopicIndex(TopicHash::withBase(1)) : TopicIndex();
        std::map<std::string, const TopicIndex::Entry*> model;
        std::mt19937 random(colliding ? 7 : 3);
        std::vector<std::string> order = universe;

        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i = 0; i < order.size(); ++i) {
            bool added = false;
            const TopicIndex::Entry& entry = index.findOrAdd(order[i], added);
            ASSERT_TRUE(added);
            model[order[i]] = &entry;
            if (i % 500 == 0) expectAgrees(index, model, universe);
        }
        expectAgrees(index, model, universe);  // addresses survived every growth

        bool added = true;
        EXPECT_EQ(&index.findOrAdd(order.front(), added), model[order.front()]);
        EXPECT_FALSE(added);

        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i = 0; i < order.size(); ++i) {
            index.erase(*index.find(order[i]));
            model.erase(order[i]);
            if (i % 250 == 0 || order.size() - i < 20) expectAgrees(index, model, universe);
            if (order.size() - i == 40) {
                // Removals left the index sparse: the next additions shrink
                // it, and the entries it moves stay where they were.
                for (std::size_t j = 0; j < 20; ++j) {
                    model[order[j]] = &index.findOrAdd(order[j], added);
                    ASSERT_TRUE(added);
                }
                expectAgrees(index, model, universe);
                for (std::size_t j = 0; j < 20; ++j) {
                    index.erase(*index.find(order[j]));
                    model.erase(order[j]);
                }
            }
        }
        EXPECT_TRUE(index.empty());

        // Usable again once empty.
        index.findOrAdd("again", added);
        EXPECT_TRUE(added);
        EXPECT_NE(index.find("again"), nullptr);
    }
}

TEST(TopicIndex, CollidingTopicsStayApartWhateverTheOrderOfRemoval) {
    // Same bytes, same length: one hash under base 1.
    const std::vector<std::string> anagrams = {"abc", "acb", "bac", "bca", "cab", "cba"};
    for (std::size_t removed = 0; removed < anagrams.size(); ++removed) {
        TopicIndex index(TopicHash::withBase(1));
        std::map<std::string, const TopicIndex::Entry*> model;
        bool added = false;
        for (const std::string& topic : anagrams) model[topic] = &index.findOrAdd(topic, added);
        index.erase(*model[anagrams[removed]]);
        model.erase(anagrams[removed]);
        expectAgrees(index, model, anagrams);
        // A batched lookup whose first candidate of the hash is another
        // topic falls back to the full lookup.
        for (const std::string& topic : anagrams) {
            const TopicIndex::Prefix whole{topic.size(), index.hasher().of(topic)};
            const TopicIndex::Entry* found = nullptr;
            const std::size_t count = index.findMany(topic, {&whole, 1}, &found);
            ASSERT_EQ(count, model.count(topic)) << topic;
            if (count == 1) {
                ASSERT_EQ(found, model[topic]) << topic;
            }
        }
    }
}

TEST(TopicHash, AnyChunkingOfATopicHashesAlike) {
    // Whole texts go four bytes per step; prefixes are extended piece by
    // piece. Both must give the byte-by-byte polynomial, for bases up to the
    // largest (where the sums before reduction are largest too).
    std::mt19937 random(5);
    std::uniform_int_distribution<int> byte(1, 255);
    const std::uint64_t largest = (std::uint64_t{1} << 61) - 2;
    for (const TopicHash& hash : {TopicHash(), TopicHash::withBase(1), TopicHash::withBase(largest)}) {
        for (std::size_t length = 0; length <= 40; ++length) {
            std::string text;
            for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(byte(random));
            std::uint64_t byByte = hash.start();
            for (const char c : text) byByte = hash.extend(byByte, c);
            ASSERT_EQ(hash.of(text), byByte) << "length " << length;
            const std::size_t split = length / 3;
            ASSERT_EQ(hash.extend(hash.extend(hash.start(), text.substr(0, split)), text.substr(split)), byByte);
        }
    }
}

std::vector<int> randomIds(std::mt19937& random, std::size_t count, int spread) {
    std::uniform_int_distribution<int> id(-spread, spread);
    count = std::min(count, static_cast<std::size_t>(spread));  // there are 2 * spread + 1 to draw from
    std::set<int> ids;
    while (ids.size() < count) ids.insert(id(random));
    return {ids.begin(), ids.end()};
}

TEST(MatchSet, UniteAgreesWithSetUnionForEveryMixOfSizes) {
    // Sizes on both sides of the ratio where a few ids joining many are
    // placed by search instead of by merging, of the window a merge counts
    // in one step, and of the number of ids from which merges run in four
    // lanes side by side.
    std::mt19937 random(11);
    const std::vector<std::size_t> sizes = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 300, 2000};
    for (const std::size_t held : sizes) {
        for (const std::size_t joining : sizes) {
            for (const int spread : {20, 3000, 100'000}) {
                const std::vector<int> a = randomIds(random, held, spread);
                const std::vector<int> b = randomIds(random, joining, spread);
                std::vector<int> expected;
                std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(expected));
                MatchSet matches;
                matches.unite(a);
                matches.unite(b);
                ASSERT_EQ(std::vector<int>(matches.begin(), matches.end()), expected)
                    << held << " ids joined by " << joining << ", spread " << spread;
            }
        }
    }
}

}  // namespace
}  // namespace tmbtest
