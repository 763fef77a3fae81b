// UUID texts: format, bounds of the write, randomness, threads, no broker.
#include <cstring>
#include <set>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

// Empty when `text` is a well-formed lower-case version-4 UUID, else why not.
std::string formatProblem(const char* text) {
    // The length comes first: the fixed indices used below, up to 35, are inside the text only
    // once it is known to be 36 characters long.
    if (std::strlen(text) != 36) return "length " + std::to_string(std::strlen(text));
    for (int i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return "no hyphen at " + std::to_string(i);
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return "bad digit at " + std::to_string(i);
        }
    }
    if (text[14] != '4') return "version digit";
    // strchr would also match a terminating null, but index 19 has already passed the hex digit
    // check, so only a real digit gets here.
    if (std::strchr("89ab", text[19]) == nullptr) return "variant digit";
    return "";
}

class Uuid : public ::testing::Test {
protected:
    void SetUp() override { Recorder::install(); }
    void TearDown() override { Recorder::uninstall(); }
};

TEST_F(Uuid, WritesExactly37BytesOfWellFormedTextWithoutBroker) {
    char buffer[64];
    // The filler makes a write past the end visible: 36 characters and the terminator at index 36
    // may change, while bytes 37 to 63 must still be '#'.
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(vrel_MessageBroker_makeUUIDv4(buffer), 0);
    EXPECT_EQ(buffer[36], '\0');
    EXPECT_EQ(formatProblem(buffer), "");
    for (std::size_t i = 37; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    EXPECT_TRUE(Recorder::reports().empty());
}

TEST_F(Uuid, NullBufferIsReportedAlsoWithoutBroker) {
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);
    EXPECT_EQ(Recorder::reports(), (std::vector<Report>{{1, "Preconditions failed"}}));
}

TEST_F(Uuid, ValuesAreDistinctAndWellFormedAcrossThreads) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    // Sized before the workers start and not resized after, so each worker can append to its own
    // inner list without a lock.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&made, t] {
            char buffer[37];
            for (int i = 0; i < perThread; ++i) {
                // A failed call adds nothing, so it shows up below as a list shorter than
                // perThread.
                if (vrel_MessageBroker_makeUUIDv4(buffer) == 0) made[t].emplace_back(buffer);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::set<std::string> distinct;
    for (const auto& list : made) {
        ASSERT_EQ(list.size(), static_cast<std::size_t>(perThread));
        for (const std::string& text : list) {
            EXPECT_EQ(formatProblem(text.c_str()), "") << text;
            distinct.insert(text);
        }
    }
    // With 8 threads making 500 each, the set must hold 4000 texts; a single value made twice, on
    // one thread or across two, leaves it smaller.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * perThread));

    // Each random hex digit position should see many values; a stuck or
    // constant byte would show here.
    for (int position : {0, 7, 9, 15, 20, 24, 35}) {
        // The positions chosen avoid the hyphens, the version digit at 14 and the variant digit at
        // 19, which are not free to take all 16 values. With 500 texts each value is expected
        // about 31 times, so asking for 12 leaves ample room for chance.
        std::set<char> digits;
        for (const std::string& text : made[0]) digits.insert(text[position]);
        EXPECT_GE(digits.size(), 12u) << "position " << position;
    }
}

}  // namespace
}  // namespace tmbtest
