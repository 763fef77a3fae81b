// Network partitions under the NATS bridge, in both modes. The test makes its
// own little network of namespaces: one holds the three nats-servers (client
// addresses 10.213.80.11-13 on its loopback, routes over 127.0.0.1 inside
// it), two hold a sending and a receiving host process, each tied to the
// servers' namespace by a veth pair. A cut is an nftables table in the
// receiver's namespace that drops everything to and from the nodes in it;
// healing deletes the table. Everything made here (servers, processes,
// namespaces, their interfaces) is ended or removed when the test ends, also
// when it fails. Where namespaces cannot be made (not root, no `ip`, no
// `nft`) the test is skipped and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TarnwellNatsBridge.h"
#include "helpers/HostReplies.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::Process;
using bridgetest::runToEnd;
using Clock = std::chrono::steady_clock;

const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

std::string firstExecutable(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

const std::string ipTool = firstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
const std::string nftTool = firstExecutable({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"});

bool run(const std::vector<std::string>& argv) { return runToEnd(argv, 20s) == 0; }

// The standard output of a short command (bounded by its own time-outs).
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Namespaces <tag>s (servers), <tag>a (sender), <tag>b (receiver), named
// after the test's pid; removed again by the destructor, which also removes
// whatever a half-made setup left.
class Network {
public:
    static constexpr const char* nodeAddress[3] = {"10.213.80.11", "10.213.80.12", "10.213.80.13"};

    // Why namespaces cannot be made here, or "" when they can.
    static std::string unavailable() {
        if (geteuid() != 0) return "needs root to make network namespaces";
        if (ipTool.empty()) return "no `ip` (iproute2) to make network namespaces";
        if (nftTool.empty()) return "no `nft` (nftables) to cut links";
        return "";
    }

    Network() : tag("tmbp" + std::to_string(getpid())) {
        ok = build();
        if (ok) ok = run({ipTool, "netns", "exec", ns('b'), nftTool, "list", "tables"});
    }
    ~Network() {
        for (char which : {'b', 'a', 's'}) runToEnd({ipTool, "netns", "del", ns(which)}, 20s);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool usable() const noexcept { return ok; }
    std::string ns(char which) const { return tag + which; }
    // argv prefixed to run a program inside namespace `which`.
    std::vector<std::string> inside(char which, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {ipTool, "netns", "exec", ns(which)});
        return argv;
    }

    // Drops all traffic between the receiver and `nodes`; replaces any cut.
    bool cut(const std::vector<int>& nodes) {
        heal();
        std::string set;
        for (int node : nodes) set += (set.empty() ? "" : ", ") + std::string(nodeAddress[node]);
        const std::string rules =
            "table inet tmbcut {\n"
            "  chain out { type filter hook output priority 0; ip daddr { " +
            set +
            " } drop; }\n"
            "  chain in { type filter hook input priority 0; ip saddr { " +
            set + " } drop; }\n}\n";
        const std::string file = std::filesystem::temp_directory_path() / (tag + "-cut.nft");
        std::ofstream(file) << rules;
        const bool done = run(inside('b', {nftTool, "-f", file}));
        std::filesystem::remove(file);
        return done;
    }
    void heal() { runToEnd(inside('b', {nftTool, "delete", "table", "inet", "tmbcut"}), 20s); }

private:
    bool build() {
        for (char which : {'s', 'a', 'b'}) {
            if (!run({ipTool, "netns", "add", ns(which)})) return false;
            if (!run(inside(which, {ipTool, "link", "set", "lo", "up"}))) return false;
        }
        for (const char* address : nodeAddress) {
            if (!run(inside('s', {ipTool, "addr", "add", std::string(address) + "/32", "dev", "lo"}))) return false;
        }
        int subnet = 81;
        for (char host : {'a', 'b'}) {
            const std::string net = "10.213." + std::to_string(subnet++) + ".";
            const std::string peer = std::string("v") + host;
            if (!run({ipTool, "link", "add", "eth0", "netns", ns(host), "type", "veth", "peer", "name", peer, "netns",
                      ns('s')})) {
                return false;
            }
            if (!run(inside('s', {ipTool, "addr", "add", net + "1/24", "dev", peer})) ||
                !run(inside('s', {ipTool, "link", "set", peer, "up"})) ||
                !run(inside(host, {ipTool, "addr", "add", net + "2/24", "dev", "eth0"})) ||
                !run(inside(host, {ipTool, "link", "set", "eth0", "up"})) ||
                !run(inside(host, {ipTool, "route", "add", "10.213.80.0/24", "via", net + "1"}))) {
                return false;
            }
        }
        return true;
    }

    std::string tag;
    bool ok = false;
};

// Three core nats-servers in the servers' namespace, each from a
// configuration written here, ended by their pids.
class Cluster {
public:
    explicit Cluster(const Network& net, bool jetStream = false)
        : dir(std::filesystem::temp_directory_path() / ("tmbp-cluster-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 3; ++i) {
            const std::string config = dir + "/n" + std::to_string(i) + ".conf";
            std::ofstream(config) << "server_name: n" << i << "\nlisten: " << Network::nodeAddress[i]
                                  << ":4222\nhttp: 127.0.0.1:" << 8222 + i
                                  << "\ncluster {\n  name: tmbp\n  listen: 127.0.0.1:" << 6222 + i
                                  << "\n  routes: [ nats-route://127.0.0.1:6222, nats-route://127.0.0.1:6223, "
                                     "nats-route://127.0.0.1:6224 ]\n}\n";
            if (jetStream)
                std::ofstream(config, std::ios::app) << "jetstream { store_dir: \"" << dir << "/js" << i << "\" }\n";
            servers.push_back(std::make_unique<Process>(net.inside('s', {TMB_NATS_SERVER, "-c", config}),
                                                        dir + "/n" + std::to_string(i) + ".log"));
        }
        // Every node has its two routes (asked inside the namespace).
        for (int round = 0; round < 150 && !formed; ++round) {
            formed = true;
            for (int i = 0; i < 3 && formed; ++i) {
                const std::string routez =
                    capture(ipTool + " netns exec " + net.ns('s') +
                            " curl -s -m 2 http://127.0.0.1:" + std::to_string(8222 + i) + "/routez 2>/dev/null");
                formed = routez.find("\"num_routes\": 2") != std::string::npos;
                if (formed && jetStream) {
                    const std::string health =
                        capture(ipTool + " netns exec " + net.ns('s') +
                                " curl -s -m 2 http://127.0.0.1:" + std::to_string(8222 + i) + "/healthz 2>/dev/null");
                    formed = health.find("\"ok\"") != std::string::npos;
                }
            }
            if (!formed) std::this_thread::sleep_for(100ms);
        }
    }
    ~Cluster() {
        servers.clear();  // SIGTERM, then SIGKILL, by pid
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool ready() const noexcept { return formed; }
    static std::string urls(int first) {
        std::string all = std::string("nats://") + Network::nodeAddress[first] + ":4222";
        for (int i = 0; i < 3; ++i) {
            if (i != first) all += std::string(",nats://") + Network::nodeAddress[i] + ":4222";
        }
        return all;
    }

private:
    std::string dir;
    std::vector<std::unique_ptr<Process>> servers;
    bool formed = false;
};

constexpr auto patience = 45000ms;

// A nats_bridge_host in a namespace, spoken to line by line.
class Host {
public:
    Host(const Network& net, char which, int preferred, bool exports, const std::string& durable = "")
        : process(net.inside(which, arguments(preferred, exports, durable))) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
    }
    static std::vector<std::string> arguments(int preferred, bool exports, const std::string& durable) {
        std::vector<std::string> args{TMB_NATS_BRIDGE_HOST, "--urls", Cluster::urls(preferred), "--namespace", "tp"};
        if (!durable.empty()) {
            // JetStream: a namespace of its own, both directions, a durable.
            args.back() = "tpj";
            args.insert(args.end(), {"--jetstream", durable, "--export", "t", "--import", "t", "--record", "t"});
        } else if (exports) {
            args.insert(args.end(), {"--export", "t"});
        } else {
            args.insert(args.end(), {"--import", "t", "--record", "t"});
        }
        return args;
    }
    std::string ask(const std::string& command, const std::string& answer) {
        process.writeLine(command);
        const auto line = process.waitForLine(answer, patience + 5s);
        EXPECT_TRUE(line.has_value()) << command;
        return line.value_or("");
    }
    void waitConnected() { EXPECT_EQ(ask("connected 40000", "CONNECTED"), "CONNECTED"); }
    void publish(int count, const std::string& prefix, int rate) {
        process.writeLine("publish t/x " + std::to_string(count) + " " + prefix + " " + std::to_string(rate));
    }
    void published() { ask("", "PUBLISHED"); }
    std::size_t waitFor(std::size_t count, int ms) {
        const std::string line = ask("wait " + std::to_string(count) + " " + std::to_string(ms), "RECEIVED");
        return line.size() > 9 ? std::stoul(line.substr(9)) : 0;
    }
    std::vector<std::string> lines(const std::string& command, std::size_t skip) {
        process.writeLine(command);
        std::vector<std::string> out;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            out.push_back(line->substr(skip));
        }
        return out;
    }
    // Per prefix, the sequence numbers received in the order they came.
    std::map<std::string, std::vector<int>> received() {
        std::map<std::string, std::vector<int>> got;
        for (const std::string& m : lines("dump", 8)) {
            const std::size_t first = m.find('|');
            const std::size_t second = m.find('|', first + 1);
            const std::string data1 = m.substr(first + 1, second - first - 1);
            if (data1.size() > 1) got[data1.substr(0, 1)].push_back(std::stoi(data1.substr(1)));
        }
        return got;
    }
    // The steady-clock time of the first `event` at or after `since`; 0 if none.
    long long firstEvent(int event, long long since) {
        for (const std::string& e : lines("events", 6)) {
            std::istringstream words(e);
            long long at = 0;
            int kind = -1;
            words >> at >> kind;
            if (kind == event && at >= since) return at;
        }
        return 0;
    }
    // Waits (bounded) for `event` at or after `since`.
    long long awaitEvent(int event, long long since, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (const long long at = firstEvent(event, since)) return at;
            if (Clock::now() > end) return 0;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::map<std::string, std::uint64_t> counters(const std::string& command = "counters") {
        return natstest::countersIn(ask(command, command == "stop" ? "STOPPED" : "COUNTERS"));
    }

private:
    Process process;
};

long long now() { return Clock::now().time_since_epoch().count(); }
double ms(long long from, long long to) { return static_cast<double>(to - from) / 1e6; }

// Strictly increasing (no duplicate, no reordering); the numbers in
// 0..count-1 that are missing.
std::vector<int> missing(const std::vector<int>& got, int count, const std::string& what) {
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_LT(got[i - 1], got[i]) << what << ": a duplicate or a reordering";
    }
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (int n : got) {
        if (n >= 0 && n < count) seen[static_cast<std::size_t>(n)] = true;
    }
    std::vector<int> gaps;
    for (int n = 0; n < count; ++n) {
        if (!seen[static_cast<std::size_t>(n)]) gaps.push_back(n);
    }
    return gaps;
}

}  // namespace

// A receiver cut from its node detects it by its pings within a few seconds
// and reconnects to another node; what was published meanwhile is lost, and
// only that. Then cut from every node and healed: it reconnects and carries
// on. Published = delivered + the losses counted from the gaps.
TEST(NatsPartition, CoreReceiverCutFromItsNodeThenFromAllReconnectsAndCountersBalance) {
    if (const std::string why = Network::unavailable(); !why.empty()) GTEST_SKIP() << "partition test skipped: " << why;
    Network net;
    if (!net.usable()) GTEST_SKIP() << "partition test skipped: cannot make network namespaces and nftables here";
    Cluster cluster(net);
    ASSERT_TRUE(cluster.ready()) << "the 3-node cluster in the namespace did not form";
    Host sender(net, 'a', 0, true);
    Host receiver(net, 'b', 1, false);  // on node 1, the one cut first
    sender.waitConnected();
    receiver.waitConnected();
    std::this_thread::sleep_for(1s);  // interest crosses the routes

    constexpr int rate = 1000;  // messages a second
    const double perMs = rate / 1000.0;

    // 1. Cut from its node mid-stream.
    constexpr int first = 8 * rate;
    const long long firstStart = now();
    sender.publish(first, "P", rate);
    std::this_thread::sleep_for(1500ms);
    const long long cutAt = now();
    ASSERT_TRUE(net.cut({1}));
    const long long lostAt = receiver.awaitEvent(vrel_NatsBridge_Disconnected, cutAt, 20s);
    const long long backAt = receiver.awaitEvent(vrel_NatsBridge_Reconnected, cutAt, 20s);
    net.heal();
    sender.published();
    ASSERT_NE(lostAt, 0) << "the cut was not detected";
    ASSERT_NE(backAt, 0) << "no reconnection to another node";
    const double detectMs = ms(cutAt, lostAt);
    const double reconnectMs = ms(lostAt, backAt);
    EXPECT_LT(detectMs, 8000.0) << "detected by the pings (1 s, 2 out) within a few seconds";
    EXPECT_LT(reconnectMs, 3000.0) << "another node answers at once";
    std::this_thread::sleep_for(1s);  // the tail arrives
    const std::vector<int> lostFirst = missing(receiver.received()["P"], first, "P");
    // Only what was published between the cut and the reconnection is lost,
    // with a second's slack on either side for a busy machine.
    for (int n : lostFirst) {
        const double at = n / perMs;  // when it was due, in ms after the start
        EXPECT_GE(at, ms(firstStart, cutAt) - 1000.0) << "P" << n << " lost before the cut";
        EXPECT_LE(at, ms(firstStart, backAt) + 1000.0) << "P" << n << " lost after the reconnection";
    }
    EXPECT_LE(static_cast<double>(lostFirst.size()), (ms(cutAt, backAt) + 1000.0) * perMs);

    // 2. Cut from every node while the sender goes on; healed once the
    // receiver has noticed and its attempts to reconnect have failed.
    constexpr int second = 4 * rate;
    const long long cutAllAt = now();
    ASSERT_TRUE(net.cut({0, 1, 2}));
    sender.publish(second, "Q", rate);
    const long long lostAllAt = receiver.awaitEvent(vrel_NatsBridge_Disconnected, cutAllAt, 20s);
    ASSERT_NE(lostAllAt, 0) << "the cut from every node was not detected";
    std::this_thread::sleep_for(1500ms);  // reconnection attempts time out meanwhile
    EXPECT_EQ(receiver.firstEvent(vrel_NatsBridge_Reconnected, cutAllAt), 0) << "reconnected through a cut";
    const long long healAt = now();
    net.heal();
    const long long backAllAt = receiver.awaitEvent(vrel_NatsBridge_Reconnected, healAt, 30s);
    ASSERT_NE(backAllAt, 0) << "no reconnection after the heal";
    sender.published();

    // 3. It carries on: everything published now arrives.
    std::this_thread::sleep_for(500ms);
    constexpr int third = 2000;
    sender.publish(third, "R", 0);
    sender.published();
    std::map<std::string, std::vector<int>> got;
    for (int round = 0; round < 200; ++round) {
        got = receiver.received();
        if (got["R"].size() >= static_cast<std::size_t>(third)) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(missing(got["R"], third, "R").empty()) << "messages lost after the heal";
    const std::vector<int> lostSecond = missing(got["Q"], second, "Q");
    EXPECT_EQ(missing(got["P"], first, "P"), lostFirst) << "late arrivals or losses after the first heal";

    // The counters balance: every publish exported, every delivery imported
    // (none dropped), published = delivered + counted losses.
    const auto out = sender.counters("stop");
    const auto in = receiver.counters("stop");
    const std::uint64_t delivered = got["P"].size() + got["Q"].size() + got["R"].size();
    const std::uint64_t lost = lostFirst.size() + lostSecond.size();
    EXPECT_EQ(out.at("exported"), static_cast<std::uint64_t>(first + second + third));
    EXPECT_EQ(out.at("droppedQueueFull") + out.at("droppedDisconnected") + out.at("droppedAtStop"), 0u);
    EXPECT_EQ(out.at("disconnects"), 0u) << "the sender was never cut";
    EXPECT_EQ(in.at("imported"), delivered);
    EXPECT_EQ(in.at("droppedIncoming") + in.at("slowConsumerDrops"), 0u);
    EXPECT_EQ(out.at("exported"), delivered + lost);
    EXPECT_GE(in.at("disconnects"), 2u);
    EXPECT_GE(in.at("reconnects"), 2u);
    std::printf(
        "core partition (bridge): cut from its node detected in %.0f ms, reconnected %.1f ms later, %zu of %d lost at "
        "%d msg/s; cut from all detected in %.0f ms, reconnected %.0f ms after the heal, %zu of %d lost; %zu of %d "
        "after\n",
        detectMs, reconnectMs, lostFirst.size(), first, rate, ms(cutAllAt, lostAllAt), ms(healAt, backAllAt),
        lostSecond.size(), second, got["R"].size(), third);
}

namespace {

// The numbers received under `prefix` (the map kept alive while they are read).
std::vector<int> sequence(Host& receiver, const std::string& prefix) {
    auto got = receiver.received();
    return std::move(got[prefix]);
}

// Waits (bounded) until every one of 0..count-1 under `prefix` came; how
// many distinct came, and how many came more than once.
std::pair<std::size_t, std::size_t> settle(Host& receiver, const std::string& prefix, int count,
                                           std::chrono::seconds limit) {
    const auto giveUp = Clock::now() + limit;
    std::map<int, int> seen;
    for (;;) {
        seen.clear();
        for (int n : sequence(receiver, prefix)) ++seen[n];
        if (seen.size() >= static_cast<std::size_t>(count) || Clock::now() > giveUp) break;
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(1s);  // a duplicate would come now
    seen.clear();
    for (int n : sequence(receiver, prefix)) ++seen[n];
    std::size_t twice = 0;
    for (const auto& [n, times] : seen) twice += times > 1 ? 1 : 0;
    return {seen.size(), twice};
}

}  // namespace

// The same cuts in JetStream mode: nothing lost, nothing delivered twice.
TEST(NatsPartition, JetStreamReceiverCutFromItsNodeThenFromAllLosesNothing) {
    if (const std::string why = Network::unavailable(); !why.empty()) GTEST_SKIP() << "partition test skipped: " << why;
    Network net;
    if (!net.usable()) GTEST_SKIP() << "partition test skipped: cannot make network namespaces and nftables here";
    Cluster cluster(net, true);
    ASSERT_TRUE(cluster.ready()) << "the 3-node JetStream cluster in the namespace did not form";
    Host sender(net, 'a', 0, true, "sender");
    Host receiver(net, 'b', 1, false, "receiver");
    sender.waitConnected();
    receiver.waitConnected();
    // The stream and both consumers exist before the first message counts.
    for (int i = 0; i < 100 && receiver.waitFor(1, 200) == 0; ++i) {
        sender.publish(1, "W", 0);
        sender.published();
    }
    ASSERT_GT(receiver.waitFor(1, 5000), 0u);
    constexpr int rate = 1000;

    // 1. Cut from its node mid-stream, healed once it is on another.
    constexpr int first = 5 * rate;
    sender.publish(first, "J", rate);
    std::this_thread::sleep_for(1500ms);
    const long long cutAt = now();
    ASSERT_TRUE(net.cut({1}));
    const long long lostAt = receiver.awaitEvent(vrel_NatsBridge_Disconnected, cutAt, 20s);
    const long long backAt = receiver.awaitEvent(vrel_NatsBridge_Reconnected, cutAt, 20s);
    net.heal();
    sender.published();
    ASSERT_NE(lostAt, 0) << "the cut was not detected";
    ASSERT_NE(backAt, 0) << "no reconnection to another node";
    const auto [gotFirst, twiceFirst] = settle(receiver, "J", first, 40s);
    const double settledFirst = ms(cutAt, now());
    EXPECT_EQ(gotFirst, static_cast<std::size_t>(first)) << "lost across the cut from its node";
    EXPECT_EQ(twiceFirst, 0u);

    // 2. Cut from every node while the sender goes on.
    constexpr int second = 3 * rate;
    const long long cutAllAt = now();
    ASSERT_TRUE(net.cut({0, 1, 2}));
    sender.publish(second, "K", rate);
    const long long lostAllAt = receiver.awaitEvent(vrel_NatsBridge_Disconnected, cutAllAt, 20s);
    ASSERT_NE(lostAllAt, 0) << "the cut from every node was not detected";
    std::this_thread::sleep_for(1500ms);
    const long long healAt = now();
    net.heal();
    const long long backAllAt = receiver.awaitEvent(vrel_NatsBridge_Reconnected, healAt, 30s);
    ASSERT_NE(backAllAt, 0) << "no reconnection after the heal";
    sender.published();
    const auto [gotSecond, twiceSecond] = settle(receiver, "K", second, 40s);
    EXPECT_EQ(gotSecond, static_cast<std::size_t>(second)) << "lost across the cut from every node";
    EXPECT_EQ(twiceSecond, 0u);

    auto got = receiver.received();  // before the stop ends it
    const auto out = sender.counters("stop");
    const auto in = receiver.counters("stop");
    EXPECT_EQ(out.at("exported"), got["W"].size() + static_cast<std::uint64_t>(first + second));
    EXPECT_EQ(out.at("droppedQueueFull") + out.at("droppedDisconnected") + out.at("droppedAtStop"), 0u);
    EXPECT_EQ(in.at("imported"), got["W"].size() + got["J"].size() + got["K"].size());
    EXPECT_GE(in.at("reconnects"), 2u);
    std::printf(
        "jetstream partition (bridge): cut from its node detected in %.0f ms, reconnected %.1f ms later, all %zu "
        "of %d once %.0f ms after the cut; cut from all detected in %.0f ms, reconnected %.0f ms after the heal, all "
        "%zu of %d once; receiver dropped %llu redeliveries\n",
        ms(cutAt, lostAt), ms(lostAt, backAt), gotFirst, first, settledFirst, ms(cutAllAt, lostAllAt),
        ms(healAt, backAllAt), gotSecond, second, static_cast<unsigned long long>(in.at("duplicatesDropped")));
}
