// Checking a configuration: what start refuses, with which text, and what
// a valid one becomes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "Backoff.h"
#include "Settings.h"

namespace {

using vrel::MqttBridge::Backoff;
using vrel::MqttBridge::parseUrl;
using vrel::MqttBridge::readSettings;
using vrel::MqttBridge::Settings;

// Checks how a raw C configuration becomes a Settings or is refused with a text, how a url splits
// into host, port and TLS flag, and how the reconnect delay grows. The configuration tests start
// from valid(), change a few fields and hand the result to readSettings, which returns nullopt on
// success and the refusal's text otherwise. The configuration holds bare pointers, so the strings
// and arrays it names must outlive each call.
const char* const exports[] = {"sensors", "sensors/a"};
const char* const imports[] = {"commands/"};

// Defaults go in first, so that the size and each field not set below already hold acceptable
// values. The result may be copied freely: its pointers lead to literals and file-level arrays,
// not to locals.
vrel_MqttBridge_Config valid() {
    vrel_MqttBridge_Config config;
    vrel_MqttBridge_defaultConfig(&config);
    config.url = "mqtt://127.0.0.1:1883";
    config.topicNamespace = "plant";
    config.exportPrefixes = exports;
    // Array and count are set apart from each other, so a change to either array above needs its
    // count changed too.
    config.exportPrefixCount = 2;
    config.importPrefixes = imports;
    config.importPrefixCount = 1;
    return config;
}

TEST(Settings, AValidConfigurationIsNormalised) {
    Settings s;
    ASSERT_EQ(readSettings(valid(), s), std::nullopt);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 1883);
    EXPECT_FALSE(s.tls);
    // "sensors/a" lies below "sensors", which covers it already, so two entries become one.
    EXPECT_EQ(s.exportPrefixes, std::vector<std::string>{"sensors"});
    // The trailing slash of "commands/" is gone after reading.
    EXPECT_EQ(s.importPrefixes, std::vector<std::string>{"commands"});
    EXPECT_EQ(s.qos, 0);
}

TEST(Settings, EveryRefusalSaysWhatIsWrongAndNeverShowsTheSecret) {
    // Each row pairs a change that spoils a valid configuration with a fragment its refusal must
    // contain.
    const std::vector<std::pair<std::function<void(vrel_MqttBridge_Config&)>, std::string>> table = {
        {[](auto& c) { c.size = 0; }, "too small"},
        {[](auto& c) { c.size = 100; }, "too small"},
        {[](auto& c) { c.size = sizeof c + 8; }, "not a known layout"},
        {[](auto& c) { c.size = vrel::MqttBridge::firstConfigSize() + 4; }, "not a known layout"},
        // A C caller may store any int in the enumeration's place.
        {[](auto& c) { c.dropPolicy = static_cast<vrel_MqttBridge_DropPolicy>(7); }, "unknown drop policy 7"},
        {[](auto& c) { c.clientId = ""; }, "client id"},
        {[](auto& c) {
             // Static because only the pointer is stored: the lambda has returned by the time
             // readSettings follows it.
             static const char* const urls[] = {"mqtts://other"};
             c.alternateUrls = urls;
             c.alternateUrlCount = 1;
         },
         "scheme"},
        {[](auto& c) { c.alternateUrlCount = 1; }, "no list"},
        {[](auto& c) { c.keepAliveSeconds = 65536; }, "5 to 65535"},
        {[](auto& c) { c.url = nullptr; }, "url"},
        {[](auto& c) { c.url = "http://host"; }, "mqtt://"},
        {[](auto& c) { c.url = "mqtt://"; }, "no host"},
        {[](auto& c) { c.url = "mqtt://host:0"; }, "port"},
        {[](auto& c) { c.url = "mqtt://host:65536"; }, "port"},
        {[](auto& c) { c.url = "mqtt://host:1883/path"; }, "port"},
        {[](auto& c) { c.url = "mqtt://user@host"; }, "only a scheme"},
        {[](auto& c) { c.topicNamespace = ""; }, "empty"},
        {[](auto& c) { c.topicNamespace = "$SYS"; }, "$"},
        {[](auto& c) { c.topicNamespace = "a/#"; }, "wildcard"},
        {[](auto& c) { c.exportPrefixCount = 0, c.importPrefixCount = 0; }, "carry nothing"},
        {[](auto& c) { c.exportPrefixes = nullptr; }, "no list"},
        {[](auto& c) {
             static const char* const bad[] = {"a/+"};
             c.exportPrefixes = bad;
             // Lowered from the 2 of valid(), as this array has one entry and a second would be
             // read past its end.
             c.exportPrefixCount = 1;
         },
         "wildcard"},
        {[](auto& c) {
             static const char* const bad[] = {"a//"};
             c.importPrefixes = bad;
         },
         "//"},
        {[](auto& c) { c.qos = 2; }, "qos"},
        {[](auto& c) { c.queueMaxMessages = 0; }, "bounds"},
        {[](auto& c) { c.reconnectMinMs = 0; }, "reconnect"},
        {[](auto& c) { c.reconnectMaxMs = 10, c.reconnectMinMs = 20; }, "reconnect"},
        {[](auto& c) { c.keepAliveSeconds = 1; }, "keepAlive"},
        {[](auto& c) { c.tlsCaFile = "ca.pem"; }, "mqtts://"},
        {[](auto& c) {
             c.url = "mqtts://host";
             c.tlsCertFile = "client.pem";
         },
         "key"},
        {[](auto& c) { c.password = "s3cr3t-value"; }, "username"},
    };
    for (const auto& [spoil, fragment] : table) {
        // Built afresh for each row, so that no row sees the change of the one before.
        vrel_MqttBridge_Config config = valid();
        spoil(config);
        Settings s;
        const auto refusal = readSettings(config, s);
        // Asserted, not expected, because the lines below dereference the refusal.
        ASSERT_TRUE(refusal.has_value()) << fragment;
        EXPECT_NE(refusal->find(fragment), std::string::npos) << *refusal;
        // Only the start of the password is searched for, so a text quoting just that part fails
        // as well.
        EXPECT_EQ(refusal->find("s3cr3t"), std::string::npos) << *refusal;
    }
}

// The configuration as the first release laid it out: a caller compiled
// with that header, before the fields added in 1.0.
struct FirstLayoutConfig {
    // Comes first, so it can be read before the length of the rest is known. The fields after it
    // must keep the order and types of the current structure's beginning, since the test fills
    // this one by copying those bytes.
    uint32_t size;
    const char* url;
    const char* topicNamespace;
    const char* const* exportPrefixes;
    size_t exportPrefixCount;
    const char* const* importPrefixes;
    size_t importPrefixCount;
    const char* clientIdStem;
    const char* username;
    const char* password;
    const char* tlsCaFile;
    const char* tlsCertFile;
    const char* tlsKeyFile;
    int tlsSkipVerification;
    int qos;
    uint32_t queueMaxMessages;
    uint64_t queueMaxBytes;
    vrel_MqttBridge_DropPolicy dropPolicy;
    uint32_t maxIncomingBytes;
    uint32_t importMaxPending;
    uint32_t maxTopicLevels;
    uint32_t reconnectMinMs;
    uint32_t reconnectMaxMs;
    uint32_t keepAliveSeconds;
    vrel_MqttBridge_StatusCallback statusCallback;
    void* statusUserData;
};

TEST(Settings, ACallerWithTheFirstLayoutIsReadToItsSizeAndGetsTheDefaultsOfTheRest) {
    ASSERT_EQ(sizeof(FirstLayoutConfig), vrel::MqttBridge::firstConfigSize());
    // On the heap and of its exact size: a read past its end is a fault
    // AddressSanitizer reports.
    auto old = std::make_unique<FirstLayoutConfig>();
    const vrel_MqttBridge_Config current = valid();
    std::memcpy(old.get(), &current, sizeof *old);
    // The copy brought along the size of the longer current structure; left in place, it would
    // announce fields that this block does not have.
    old->size = sizeof *old;
    // Differs from the 0 that valid() yields, so the check below shows that the value came from
    // this block.
    old->qos = 1;
    Settings s;
    ASSERT_EQ(readSettings(*reinterpret_cast<const vrel_MqttBridge_Config*>(old.get()), s), std::nullopt);
    EXPECT_EQ(s.qos, 1);
    EXPECT_EQ(s.topicNamespace, "plant");
    EXPECT_EQ(s.sessionExpirySeconds, 600u) << "the default of a field the caller's layout lacks";
    EXPECT_FALSE(s.clientId.has_value());
    // The current layout reads its own fields.
    vrel_MqttBridge_Config now = valid();
    now.sessionExpirySeconds = 5;
    now.clientId = "fixed";
    // Reads into the same Settings on purpose: the 600 and the absent client id of the first read
    // must both be replaced.
    ASSERT_EQ(readSettings(now, s), std::nullopt);
    EXPECT_EQ(s.sessionExpirySeconds, 5u);
    EXPECT_EQ(s.clientId, "fixed");
}

// Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. The brackets of an IPv6 host
// keep its colons apart from the port's and are not part of the host returned.
TEST(Settings, UrlsWithDefaultPortsAndIpv6Hosts) {
    const std::vector<std::tuple<std::string, std::string, int, bool>> table = {
        {"mqtt://broker", "broker", 1883, false},
        {"mqtts://broker", "broker", 8883, true},
        {"mqtt://127.0.0.1:18830", "127.0.0.1", 18830, false},
        {"mqtts://[::1]:8884", "::1", 8884, true},
        {"mqtt://[::1]", "::1", 1883, false},
    };
    for (const auto& [url, host, port, tls] : table) {
        std::string h;
        int p = 0;
        bool t = false;
        ASSERT_EQ(parseUrl(url, h, p, t), std::nullopt) << url;
        EXPECT_EQ(h, host);
        EXPECT_EQ(p, port);
        EXPECT_EQ(t, tls);
    }
}

TEST(Backoff, FullJitterUnderADoublingCeilingThatResetsAfterAWorkingSession) {
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::milliseconds(1000), 42);
    // From 100 the ceiling doubles to 800; the next doubling, 1600, is cut to the maximum of 1000
    // and stays there.
    const std::vector<long> ceilings = {100, 200, 400, 800, 1000, 1000};
    for (const long ceiling : ceilings) {
        // Read before next(), which draws under the present ceiling and then raises it.
        EXPECT_EQ(backoff.ceiling().count(), ceiling);
        const auto delay = backoff.next();
        EXPECT_GE(delay.count(), 0);
        EXPECT_LE(delay.count(), ceiling);
    }
    backoff.reset();
    EXPECT_EQ(backoff.ceiling().count(), 100);
    // The draws spread over the range rather than sitting at its top.
    Backoff spread(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), 7);
    long below = 0;
    for (int i = 0; i < 1000; ++i) below += spread.next().count() < 500 ? 1 : 0;
    // With minimum and maximum equal the ceiling stays at 1000, so an even draw falls below 500
    // about 500 times in 1000. The bounds leave 150 either way for chance.
    EXPECT_GT(below, 350);
    EXPECT_LT(below, 650);
}

}  // namespace
