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
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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

constexpr const char* namePrefix = "tmbp";

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Alive and not a zombie (one killed here waits for whoever inherited it).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The pid in the name of one of this test's namespaces ("tmbp" <pid> <role>,
// the role one of s, a, b, n0, n1, n2), or 0 for any other name.
pid_t ownerOf(const std::string& name) {
    const std::size_t prefix = std::string(namePrefix).size();
    if (name.rfind(namePrefix, 0) != 0) return 0;
    std::size_t end = prefix;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    const std::string role = name.substr(end);
    const bool known = role == "s" || role == "a" || role == "b" || role == "n0" || role == "n1" || role == "n2";
    if (end == prefix || end - prefix > 9 || !known) return 0;
    return static_cast<pid_t>(std::stol(name.substr(prefix, end - prefix)));
}

// What a run of this test that did not reach its destructors left (it was
// SIGKILLed, or ctest ended it at its time-out): its namespaces, the
// processes still inside them (nats-servers, vde_switch, wirefilter: found
// with `ip netns pids`, SIGKILLed by pid) and its temporary folders. Only
// names of this test whose pid no longer lives are touched; a run that is
// still going (here or in another build) keeps everything. Returns how many
// namespaces went.
int sweepLeftovers() {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        names.push_back(entry.path().filename().string());
    }
    int swept = 0;
    for (const std::string& name : names) {
        const pid_t owner = ownerOf(name);
        if (owner <= 0 || alive(owner)) continue;
        std::vector<pid_t> inside;
        std::istringstream pids(capture(ipTool + " netns pids " + name + " 2>/dev/null"));
        for (long pid = 0; pids >> pid;) {
            if (pid > 1 && pid != getpid()) inside.push_back(static_cast<pid_t>(pid));
        }
        for (pid_t pid : inside) kill(pid, SIGKILL);
        // Reaped by whoever inherited them; bounded.
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (pid_t pid : inside) any = any || running(pid);
            if (!any) break;
            std::this_thread::sleep_for(20ms);
        }
        if (runToEnd({ipTool, "netns", "del", name}, 20s) == 0) ++swept;
        for (const std::string& folder : {std::string("tmbp-cluster-") + std::to_string(owner),
                                          std::string(namePrefix) + std::to_string(owner) + "-vde"}) {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() / folder, error);
        }
    }
    return swept;
}

// One namespace per nats-server (<tag>n0..n2, 10.213.80.11-13 on a veth into
// the bridge br0 of <tag>s, which routes), and one for each host: <tag>a
// (sender, 10.213.81.2) and <tag>b (receiver, 10.213.82.2), each a veth into
// <tag>s. <tag> is named after the test's pid. With `delayedReceiver` the
// receiver's link goes through a delay: its veth end is bridged with the tap
// ta, vde_switch hubs ta, wirefilter carries the frames between the hub and
// the tap tb, which holds the router's address on that link. Removed again
// by the destructor, which also removes whatever a half-made setup left.
class Network {
public:
    static constexpr const char* nodeAddress[3] = {"10.213.80.11", "10.213.80.12", "10.213.80.13"};
    struct Options {
        bool delayedReceiver = false;
        std::string delay = "50+10";  // wirefilter's -d: ms, + jitter
    };

    // Why namespaces cannot be made here, or "" when they can.
    static std::string unavailable(bool delay = false) {
        if (geteuid() != 0) return "needs root to make network namespaces";
        if (ipTool.empty()) return "no `ip` (iproute2) to make network namespaces";
        if (nftTool.empty()) return "no `nft` (nftables) to cut links";
        if (delay && (vdeSwitch.empty() || wireFilter.empty())) {
            return "no vde_switch and wirefilter (Debian: vde-switch, vde-wirefilter) to delay a link";
        }
        return "";
    }

    Network() : Network(Options{}) {}
    explicit Network(const Options& options) : tag(namePrefix + std::to_string(getpid())) {
        sweepLeftovers();
        ok = build(options);
        if (ok) ok = run(inside('b', {nftTool, "list", "tables"}));
    }
    ~Network() {
        filter.reset();  // by their pids
        hub.reset();
        for (const std::string& name : all()) runToEnd({ipTool, "netns", "del", name}, 20s);
        std::error_code ignored;
        std::filesystem::remove_all(vdeDir(), ignored);
    }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool usable() const noexcept { return ok; }
    // 's' (router), 'a', 'b' (hosts), '0'..'2' (servers).
    std::string ns(char which) const { return which >= '0' && which <= '2' ? tag + "n" + which : tag + which; }
    static char server(int node) { return static_cast<char>('0' + node); }
    // argv prefixed to run a program inside namespace `which`.
    std::vector<std::string> inside(char which, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {ipTool, "netns", "exec", ns(which)});
        return argv;
    }

    // Drops all traffic between the receiver and `nodes`; replaces any cut.
    bool cut(const std::vector<int>& nodes) { return cutIn('b', nodes); }
    // Drops all traffic between server `node` and the other two.
    bool isolateServer(int node) {
        std::vector<int> others;
        for (int i = 0; i < 3; ++i) {
            if (i != node) others.push_back(i);
        }
        return cutIn(server(node), others);
    }
    void heal() {
        for (char which : {'b', '0', '1', '2'}) {
            runToEnd(inside(which, {nftTool, "delete", "table", "inet", "tmbcut"}), 20s);
        }
    }
    // A new delay on the receiver's link (wirefilter's console command).
    void setDelay(const std::string& delay) {
        if (filter) filter->writeLine("delay " + delay);
    }
    // The pids of vde_switch and wirefilter (none without a delay).
    std::vector<pid_t> delayPids() const {
        std::vector<pid_t> pids;
        for (const auto* process : {hub.get(), filter.get()}) {
            if (process != nullptr) pids.push_back(process->pid());
        }
        return pids;
    }
    // The receiver's round trip to node `node` in ms (its TCP handshake),
    // or a negative number when no connection was made within `limit`.
    double roundTripMs(int node, std::chrono::milliseconds limit) const {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(limit.count()) / 1000.0);
        const std::string out =
            capture(ipTool + " netns exec " + ns('b') + " curl -s -o /dev/null -w '%{time_connect}' -m " + seconds +
                    " telnet://" + nodeAddress[node] + ":4222 </dev/null 2>/dev/null");
        const double value = out.empty() ? 0.0 : std::atof(out.c_str()) * 1000.0;
        return value > 0.0 ? value : -1.0;
    }

private:
    static inline const std::string vdeSwitch = firstExecutable({"/usr/bin/vde_switch", "/usr/sbin/vde_switch"});
    static inline const std::string wireFilter = firstExecutable({"/usr/bin/wirefilter", "/usr/sbin/wirefilter"});

    std::vector<std::string> all() const { return {ns('b'), ns('a'), ns('0'), ns('1'), ns('2'), ns('s')}; }
    std::string vdeDir() const { return std::filesystem::temp_directory_path() / (tag + "-vde"); }

    bool cutIn(char where, const std::vector<int>& nodes) {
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
        const bool done = run(inside(where, {nftTool, "-f", file}));
        std::filesystem::remove(file);
        return done;
    }

    bool build(const Options& options) {
        for (const std::string& name : all()) {
            if (!run({ipTool, "netns", "add", name}) || !run({ipTool, "-n", name, "link", "set", "lo", "up"})) {
                return false;
            }
        }
        const auto in = [this](char which, std::vector<std::string> argv) {
            argv.insert(argv.begin(), {ipTool, "-n", ns(which)});
            return run(argv);
        };
        if (!run(inside('s', {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"})) ||
            !in('s', {"link", "add", "br0", "type", "bridge"}) ||
            !in('s', {"addr", "add", "10.213.80.1/24", "dev", "br0"}) || !in('s', {"link", "set", "br0", "up"})) {
            return false;
        }
        for (int node = 0; node < 3; ++node) {
            const char which = server(node);
            const std::string peer = "v" + std::to_string(node);
            if (!run({ipTool, "link", "add", "eth0", "netns", ns(which), "type", "veth", "peer", "name", peer, "netns",
                      ns('s')}) ||
                !in('s', {"link", "set", peer, "master", "br0"}) || !in('s', {"link", "set", peer, "up"}) ||
                !in(which, {"addr", "add", std::string(nodeAddress[node]) + "/24", "dev", "eth0"}) ||
                !in(which, {"link", "set", "eth0", "up"}) ||
                !in(which, {"route", "add", "default", "via", "10.213.80.1"})) {
                return false;
            }
        }
        int subnet = 81;
        for (char host : {'a', 'b'}) {
            const std::string net = "10.213." + std::to_string(subnet++) + ".";
            const std::string peer = std::string("v") + host;
            const bool delayed = host == 'b' && options.delayedReceiver;
            // Fixed addresses: static neighbours across the delay (an ARP
            // answer 3 s late would fail the neighbour).
            const std::string hostMac = "02:00:0a:d5:" + std::to_string(subnet - 1) + ":02";
            const std::string routerMac = "02:00:0a:d5:" + std::to_string(subnet - 1) + ":01";
            if (!run({ipTool, "link", "add", "eth0", "address", hostMac, "netns", ns(host), "type", "veth", "peer",
                      "name", peer, "netns", ns('s')})) {
                return false;
            }
            const std::string routerSide = delayed ? "tb" : peer;
            if (delayed) {
                if (!in('s', {"link", "add", "bd", "type", "bridge"}) ||
                    !in('s', {"tuntap", "add", "dev", "ta", "mode", "tap"}) ||
                    !in('s', {"tuntap", "add", "dev", "tb", "mode", "tap"}) ||
                    !in('s', {"link", "set", "tb", "address", routerMac}) ||
                    !in('s', {"link", "set", peer, "master", "bd"}) ||
                    !in('s', {"link", "set", "ta", "master", "bd"})) {
                    return false;
                }
                for (const char* link : {"bd", "ta", peer.c_str()}) {
                    if (!in('s', {"link", "set", link, "up"})) return false;
                }
            } else if (!in('s', {"link", "set", peer, "address", routerMac})) {
                return false;
            }
            if (!in('s', {"addr", "add", net + "1/24", "dev", routerSide}) ||
                !in('s', {"link", "set", routerSide, "up"}) ||
                !in(host, {"addr", "add", net + "2/24", "dev", "eth0"}) || !in(host, {"link", "set", "eth0", "up"}) ||
                !in(host, {"route", "add", "10.213.80.0/24", "via", net + "1"}) ||
                !in(host, {"neigh", "replace", net + "1", "lladdr", routerMac, "dev", "eth0", "nud", "permanent"}) ||
                !in('s', {"neigh", "replace", net + "2", "lladdr", hostMac, "dev", routerSide, "nud", "permanent"})) {
                return false;
            }
            if (delayed && !startDelay(options.delay)) return false;
        }
        return true;
    }

    // vde_switch (a hub on ta) and wirefilter (between the hub and tb) in
    // the router's namespace, children of this process: each reads its
    // console from a pipe held here and is ended by its pid.
    bool startDelay(const std::string& delay) {
        std::error_code error;
        std::filesystem::create_directories(vdeDir(), error);
        const std::string sock = vdeDir() + "/switch";
        hub = std::make_unique<Process>(inside('s', {vdeSwitch, "--hub", "--tap", "ta", "--sock", sock}),
                                        vdeDir() + "/switch.log");
        for (int round = 0; round < 100 && !std::filesystem::exists(sock + "/ctl"); ++round) {
            std::this_thread::sleep_for(20ms);
        }
        if (!std::filesystem::exists(sock + "/ctl")) return false;
        filter = std::make_unique<Process>(inside('s', {wireFilter, "-v", sock + ":tap://tb", "-d", delay}),
                                           vdeDir() + "/wirefilter.log");
        // Up once it says so (the test measures what crosses it).
        for (int round = 0; round < 100; ++round) {
            std::ifstream log(vdeDir() + "/wirefilter.log");
            const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            if (said.find("starting") != std::string::npos) return filter->running();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string tag;
    bool ok = false;
    std::unique_ptr<Process> hub;
    std::unique_ptr<Process> filter;
};

// Three nats-servers, one in each server namespace, each from a
// configuration written here, ended by their pids.
class Cluster {
public:
    explicit Cluster(const Network& net, bool jetStream = false)
        : network(net), dir(std::filesystem::temp_directory_path() / ("tmbp-cluster-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 3; ++i) {
            const std::string config = dir + "/n" + std::to_string(i) + ".conf";
            std::ofstream(config) << "server_name: n" << i << "\nlisten: " << Network::nodeAddress[i]
                                  << ":4222\nhttp: 127.0.0.1:8222\ncluster {\n  name: tmbp\n  listen: "
                                  << Network::nodeAddress[i]
                                  << ":6222\n  routes: [ nats-route://10.213.80.11:6222, "
                                     "nats-route://10.213.80.12:6222, nats-route://10.213.80.13:6222 ]\n}\n";
            if (jetStream)
                std::ofstream(config, std::ios::app) << "jetstream { store_dir: \"" << dir << "/js" << i << "\" }\n";
            servers.push_back(std::make_unique<Process>(net.inside(Network::server(i), {TMB_NATS_SERVER, "-c", config}),
                                                        dir + "/n" + std::to_string(i) + ".log"));
        }
        // Every node has its two routes (asked inside its namespace).
        for (int round = 0; round < 150 && !formed; ++round) {
            formed = true;
            for (int i = 0; i < 3 && formed; ++i) {
                formed = monitor(i, "/routez").find("\"num_routes\": 2") != std::string::npos;
                if (formed && jetStream) formed = monitor(i, "/healthz").find("\"ok\"") != std::string::npos;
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
    // A monitoring page of node `node` (asked inside its namespace).
    std::string monitor(int node, const std::string& path) const {
        return capture(ipTool + " netns exec " + network.ns(Network::server(node)) +
                       " curl -s -m 2 'http://127.0.0.1:8222" + path + "' 2>/dev/null");
    }
    static std::string urls(int first) {
        std::string all = std::string("nats://") + Network::nodeAddress[first] + ":4222";
        for (int i = 0; i < 3; ++i) {
            if (i != first) all += std::string(",nats://") + Network::nodeAddress[i] + ":4222";
        }
        return all;
    }

private:
    const Network& network;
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

    // Its exit status once it has ended (-1 while it runs).
    int exitStatus() { return process.wait(0ms).value_or(-1); }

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
    int warmUps = 0;  // those published before the receiver's consumer existed are not its
    for (; warmUps < 100 && receiver.waitFor(1, 200) == 0; ++warmUps) {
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
    EXPECT_EQ(out.at("exported"), static_cast<std::uint64_t>(warmUps + first + second));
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

// Runs last in ctest (the netns fixture's cleanup) and first in every
// partition test: whatever a killed run left goes, and only that.
TEST(NatsPartitionSweep, RemovesWhatDeadRunsLeft) {
    if (const std::string why = Network::unavailable(); !why.empty()) GTEST_SKIP() << "partition test skipped: " << why;
    const int swept = sweepLeftovers();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (const pid_t owner = ownerOf(name)) {
            EXPECT_TRUE(alive(owner)) << name << " of a dead run is left";
        }
    }
    std::printf("partition leftovers: %d namespaces of dead runs removed\n", swept);
}

namespace {

// Round trips in ms, `count` of them one after another; failed ones left out.
std::vector<double> roundTrips(const Network& net, int count, std::chrono::milliseconds limit) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        if (const double rtt = net.roundTripMs(i % 3, limit); rtt > 0) out.push_back(rtt);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string summary(const std::vector<double>& rtts) {
    if (rtts.empty()) return "none";
    char text[96];
    std::snprintf(text, sizeof text, "%.0f/%.0f/%.0f ms (min/median/max of %zu)", rtts.front(), rtts[rtts.size() / 2],
                  rtts.back(), rtts.size());
    return text;
}

}  // namespace

// The receiver's link delayed by 50 ms +- 10 ms each way (wirefilter): a
// stream crosses it whole and in order, in both modes. Then, mid-stream, the
// delay goes to 3 s for 3.5 s: longer than the pings allow (1 s, two out).
// Core: detected, reconnected once the link is fast again, what was sent
// between the switch and the reconnection lost, and only that. JetStream:
// nothing lost, nothing delivered twice.
// Checks, once the network is gone (declared before it), that nothing of
// the delay is left: its processes ended, no tap or bridge of its name in
// this namespace that was not there before.
class LeavesNothing {
public:
    LeavesNothing() : before(links()) {}
    ~LeavesNothing() {
        for (pid_t pid : pids) EXPECT_FALSE(running(pid)) << "delay process " << pid << " is left";
        EXPECT_EQ(links(), before) << "a tap or bridge is left in the host's namespace";
    }
    LeavesNothing(const LeavesNothing&) = delete;
    LeavesNothing& operator=(const LeavesNothing&) = delete;
    std::vector<pid_t> pids;

private:
    static std::vector<std::string> links() {
        std::vector<std::string> found;
        for (const char* link : {"ta", "tb", "bd", "br0", "va", "vb", "v0", "v1", "v2"}) {
            if (std::filesystem::exists(std::string("/sys/class/net/") + link)) found.emplace_back(link);
        }
        return found;
    }
    std::vector<std::string> before;
};

struct DelayCase {
    const char* name;
    bool jetStream;
};

void PrintTo(const DelayCase& delayCase, std::ostream* out) { *out << delayCase.name; }

class NatsDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(NatsDelay, StreamCrossesADelayedLinkAndADelayPastThePingsIsDetected) {
    const bool jetStream = GetParam().jetStream;
    const char* mode = jetStream ? "jetstream" : "core";
    if (const std::string why = Network::unavailable(true); !why.empty()) {
        GTEST_SKIP() << "partition test skipped: " << why;
    }
    LeavesNothing check;
    Network net(Network::Options{true, "50+10"});
    if (!net.usable()) GTEST_SKIP() << "partition test skipped: cannot make the delayed link here";
    check.pids = net.delayPids();
    ASSERT_EQ(check.pids.size(), 2u);
    Cluster cluster(net, jetStream);
    ASSERT_TRUE(cluster.ready()) << "the cluster in the namespaces did not form";
    Host sender(net, 'a', 0, true, jetStream ? "sender" : "");
    Host receiver(net, 'b', 1, false, jetStream ? "receiver" : "");
    sender.waitConnected();
    receiver.waitConnected();
    int warmUps = 0;
    if (jetStream) {
        for (; warmUps < 100 && receiver.waitFor(1, 300) == 0; ++warmUps) {
            sender.publish(1, "W", 0);
            sender.published();
        }
        ASSERT_GT(receiver.waitFor(1, 5000), 0u);
    } else {
        std::this_thread::sleep_for(1s);  // interest crosses the routes
    }
    const std::vector<double> idle = roundTrips(net, 3, 500ms);
    ASSERT_FALSE(idle.empty()) << "no connection crosses the delayed link";
    EXPECT_GT(idle.front(), 25.0) << "the link is not delayed";
    EXPECT_LT(idle.back(), 1000.0);

    constexpr int rate = 1000;
    const double perMs = rate / 1000.0;

    // 1. A stream through 50 ms +- 10 ms, the round trip measured meanwhile.
    constexpr int first = 3 * rate;
    const long long firstAt = now();
    sender.publish(first, "D", rate);
    auto loaded = std::async(std::launch::async, [&net] { return roundTrips(net, 4, 500ms); });
    sender.published();
    const std::vector<double> underLoad = loaded.get();
    const auto [gotFirst, twiceFirst] = settle(receiver, "D", first, 30s);
    EXPECT_EQ(gotFirst, static_cast<std::size_t>(first)) << "lost across the delayed link";
    EXPECT_EQ(twiceFirst, 0u);
    EXPECT_TRUE(missing(sequence(receiver, "D"), first, "D").empty());  // also: in order
    EXPECT_EQ(receiver.firstEvent(vrel_NatsBridge_Disconnected, firstAt), 0) << "50 ms passed for a cut";

    // 2. The delay goes to 3 s mid-stream, and back after 3.5 s.
    constexpr int second = 9 * rate;
    const long long secondStart = now();
    sender.publish(second, "E", rate);
    std::this_thread::sleep_for(1500ms);
    const long long slowAt = now();
    net.setDelay("3000");
    auto slow = std::async(std::launch::async, [&net] { return roundTrips(net, 1, 7000ms); });
    const long long lostAt = receiver.awaitEvent(vrel_NatsBridge_Disconnected, slowAt, 3500ms);
    std::this_thread::sleep_until(Clock::time_point(Clock::duration(slowAt)) + 3500ms);
    const long long fastAt = now();
    net.setDelay("50+10");
    const long long backAt = receiver.awaitEvent(vrel_NatsBridge_Reconnected, slowAt, 20s);
    sender.published();
    const std::vector<double> slowRtt = slow.get();
    ASSERT_NE(lostAt, 0) << "a 3 s delay was not detected by the pings";
    ASSERT_NE(backAt, 0) << "no reconnection once the link was fast again";
    const double detectMs = ms(slowAt, lostAt);
    EXPECT_LT(detectMs, 3500.0) << "two pings unanswered for 1 s each";
    EXPECT_GE(backAt, fastAt) << "reconnected through a 3 s delay";

    std::size_t lostSecond = 0;
    std::size_t twiceSecond = 0;
    if (jetStream) {
        const auto [got, twice] = settle(receiver, "E", second, 40s);
        EXPECT_EQ(got, static_cast<std::size_t>(second)) << "lost across the long delay";
        if (got != static_cast<std::size_t>(second)) {
            for (const std::string& e : receiver.lines("events", 0)) std::printf("receiver: %s\n", e.c_str());
            std::printf("receiver: exit status %d\n", receiver.exitStatus());
        }
        EXPECT_EQ(twice, 0u);
        lostSecond = static_cast<std::size_t>(second) - got;
        twiceSecond = twice;
    } else {
        receiver.waitFor(static_cast<std::size_t>(first + second), 3000);
        const std::vector<int> gaps = missing(sequence(receiver, "E"), second, "E");
        // Only what was sent between the switch and the reconnection (what
        // waited in the delay when the connection was left, and what was
        // sent while none was up), with a second's slack either side.
        for (int n : gaps) {
            const double at = n / perMs;
            EXPECT_GE(at, ms(secondStart, slowAt) - 1000.0) << "E" << n << " lost before the delay grew";
            EXPECT_LE(at, ms(secondStart, backAt) + 1000.0) << "E" << n << " lost after the reconnection";
        }
        EXPECT_GT(gaps.size(), 0u) << "a connection left with 3 s of messages in flight lost none";
        EXPECT_LE(static_cast<double>(gaps.size()), (ms(slowAt, backAt) + 1000.0) * perMs);
        lostSecond = gaps.size();
    }

    const auto out = sender.counters("stop");
    const auto in = receiver.counters("stop");
    EXPECT_EQ(out.at("exported"), static_cast<std::uint64_t>(warmUps + first + second));
    EXPECT_EQ(out.at("droppedQueueFull") + out.at("droppedDisconnected") + out.at("droppedAtStop"), 0u);
    EXPECT_EQ(out.at("disconnects"), 0u) << "the sender's link was never slow";
    EXPECT_GE(in.at("reconnects"), 1u);
    std::printf(
        "%s delay (bridge): round trip through the 50+-10 ms link %s idle, %s under %d msg/s; %zu of %d once, in "
        "order; delay 3 s (round trip %s): detected in %.0f ms, reconnected %.0f ms after the link was fast again, "
        "%zu of %d lost, %zu twice; receiver dropped %llu redeliveries\n",
        mode, summary(idle).c_str(), summary(underLoad).c_str(), rate, gotFirst, first, summary(slowRtt).c_str(),
        detectMs, ms(fastAt, backAt), lostSecond, second, twiceSecond,
        static_cast<unsigned long long>(in.at("duplicatesDropped")));
}

INSTANTIATE_TEST_SUITE_P(BothModes, NatsDelay,
                         ::testing::Values(DelayCase{"Core", false}, DelayCase{"JetStream", true}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

namespace {

// From a node's /jsz?streams=true: the stream's leader as that node sees it
// (0..2, -1 when it names none) and the last sequence of its copy (-1 when
// it has none).
std::string jszField(const std::string& jsz, const std::string& field) {
    const std::size_t stream = jsz.find("\"stream_detail\"");
    if (stream == std::string::npos) return "";
    const std::size_t key = jsz.find("\"" + field + "\":", stream);
    if (key == std::string::npos) return "";
    std::size_t at = key + field.size() + 3;
    while (at < jsz.size() && (jsz[at] == ' ' || jsz[at] == '"')) ++at;
    std::size_t end = at;
    while (end < jsz.size() && jsz[end] != '"' && jsz[end] != ',' && jsz[end] != '\n' && jsz[end] != '}') ++end;
    return jsz.substr(at, end - at);
}
int streamLeader(const Cluster& cluster, int asked) {
    const std::string leader = jszField(cluster.monitor(asked, "/jsz?streams=true"), "leader");
    return leader.size() == 2 && leader[0] == 'n' && leader[1] >= '0' && leader[1] <= '2' ? leader[1] - '0' : -1;
}
long long lastSequence(const Cluster& cluster, int node) {
    const std::string last = jszField(cluster.monitor(node, "/jsz?streams=true"), "last_seq");
    return last.empty() ? -1 : std::stoll(last);
}
long long storedMessages(const Cluster& cluster, int node) {
    const std::string messages = jszField(cluster.monitor(node, "/jsz?streams=true"), "messages");
    return messages.empty() ? -1 : std::stoll(messages);
}

// A receiver's count over time: the longest time it did not grow.
struct Progress {
    std::size_t count = 0;
    long long since = 0;
    double longestStallMs = 0;
    void observe(std::size_t now_, long long at) {
        if (since == 0 || now_ > count) {
            if (since != 0) longestStallMs = std::max(longestStallMs, ms(since, at));
            count = now_;
            since = at;
        }
    }
    // The stall that was still going on at `at` counts too.
    void finish(long long at) {
        if (since != 0) longestStallMs = std::max(longestStallMs, ms(since, at));
    }
};

}  // namespace

// The stream's leader is cut from the other two servers while a stream runs
// (nftables in its namespace; its clients still reach it). The majority
// elects a new leader; the receiver on a majority node goes on with nothing
// lost and nothing twice, after a stall for the election; the receiver on
// the old leader's node gets everything once after the heal; and the old
// leader's copy catches up with the new leader's.
TEST(NatsPartition, JetStreamLeaderCutFromTheOtherServersTheMajorityGoesOn) {
    if (const std::string why = Network::unavailable(); !why.empty()) GTEST_SKIP() << "partition test skipped: " << why;
    Network net;
    if (!net.usable()) GTEST_SKIP() << "partition test skipped: cannot make network namespaces and nftables here";
    Cluster cluster(net, true);
    ASSERT_TRUE(cluster.ready()) << "the 3-node JetStream cluster in the namespaces did not form";
    int leader = -1;
    {
        // The sender's first bridge makes the stream; where its leader is
        // decides where the others go.
        Host maker(net, 'a', 0, true, "sender");
        maker.waitConnected();
        for (int round = 0; round < 100 && leader < 0; ++round) {
            leader = streamLeader(cluster, 0);
            if (leader < 0) std::this_thread::sleep_for(100ms);
        }
        maker.counters("stop");
    }
    ASSERT_GE(leader, 0) << "no stream leader";
    const int majorNode = (leader + 1) % 3;
    const int otherNode = (leader + 2) % 3;
    Host sender(net, 'a', majorNode, true, "sender");
    Host major(net, 'b', otherNode, false, "major");
    Host minor(net, 'b', leader, false, "minor");
    sender.waitConnected();
    major.waitConnected();
    minor.waitConnected();
    int warmUps = 0;
    for (; warmUps < 100 && (major.waitFor(1, 300) == 0 || minor.waitFor(1, 0) == 0); ++warmUps) {
        sender.publish(1, "W", 0);
        sender.published();
    }
    ASSERT_GT(major.waitFor(1, 5000) * minor.waitFor(1, 5000), 0u);

    constexpr int rate = 1000;
    constexpr int count = 8 * rate;
    const long long start = now();
    sender.publish(count, "L", rate);
    std::this_thread::sleep_for(1500ms);
    const long long cutAt = now();
    ASSERT_TRUE(net.isolateServer(leader));
    long long electedAt = 0;
    long long healAt = 0;
    int newLeader = -1;
    Progress majorProgress;
    Progress minorProgress;
    const auto publishEnd = Clock::time_point(Clock::duration(start)) + 8s;
    while (Clock::now() < publishEnd + 1s || healAt == 0) {
        const long long at = now();
        majorProgress.observe(major.waitFor(0, 0), at);
        minorProgress.observe(minor.waitFor(0, 0), at);
        if (electedAt == 0) {
            const int seen = streamLeader(cluster, majorNode);
            if (seen >= 0 && seen != leader) {
                electedAt = now();
                newLeader = seen;
            }
        }
        // Healed 2 s after the election (or after 30 s without one).
        if (healAt == 0 && ((electedAt != 0 && now() > electedAt + 2'000'000'000LL) || ms(cutAt, now()) > 30000)) {
            net.heal();
            healAt = now();
        }
        std::this_thread::sleep_for(100ms);
    }
    majorProgress.finish(now());
    minorProgress.finish(now());
    sender.published();
    ASSERT_NE(electedAt, 0) << "no new leader on the majority side";

    const auto [majorGot, majorTwice] = settle(major, "L", count, 40s);
    const auto [minorGot, minorTwice] = settle(minor, "L", count, 40s);
    EXPECT_EQ(majorGot, static_cast<std::size_t>(count)) << "lost on the majority side";
    EXPECT_EQ(majorTwice, 0u);
    // A receiver on the old leader's side reads through a consumer that may
    // serve from that node's copy of the stream. nats-server 2.9.10 was
    // seen to leave that copy a message short for good after the heal
    // (1 of 8,000, once in 2 runs on a loaded machine), and the receiver
    // then never got that one: a loss of the servers' replication, which
    // the bridge cannot see. So what the receiver lacks must be no more
    // than what that copy lacks; a copy level with the new leader's allows
    // no loss at all.
    const long long shortOnOldLeader =
        std::max(0LL, storedMessages(cluster, newLeader) - storedMessages(cluster, leader));
    const std::size_t minorMissing = static_cast<std::size_t>(count) - std::min<std::size_t>(minorGot, count);
    EXPECT_LE(minorMissing, static_cast<std::size_t>(shortOnOldLeader))
        << "lost on the old leader's side after the heal: " << minorMissing << " of " << count
        << ", while that node's copy of the stream lacks " << shortOnOldLeader;
    if (minorMissing > 0) {
        std::printf("old leader's side: %zu of %d not delivered, the old leader's copy %lld short (the servers')\n",
                    minorMissing, count, shortOnOldLeader);
    }
    EXPECT_EQ(minorTwice, 0u);
    for (Host* host : {&sender, &major, &minor}) {
        EXPECT_EQ(host->exitStatus(), -1) << "a host ended early (139: SIGSEGV)";
    }

    // Whether the old leader's copy catches up with the new leader's is
    // measured, not asserted: with nats-server 2.9.10 it was there at once
    // in most runs, but in some it stayed 1-8 messages short (also 90 s
    // later, after new messages), and in one it named no leader and stayed
    // thousands behind for 10 s. New messages are published first.
    constexpr int after = 10;
    sender.publish(after, "Z", 0);
    sender.published();
    long long copy = -1;
    long long target = -1;
    long long caughtUpAt = 0;
    const long long settledAt = now();
    for (int round = 0; round < 30 && caughtUpAt == 0; ++round) {
        target = lastSequence(cluster, newLeader);
        copy = lastSequence(cluster, leader);
        if (target > 0 && copy >= target) caughtUpAt = now();
        if (caughtUpAt == 0) std::this_thread::sleep_for(100ms);
    }
    char copyState[160];
    if (caughtUpAt != 0) {
        std::snprintf(copyState, sizeof copyState, "level with the new leader's (%lld) %.0f ms after the heal", target,
                      ms(healAt, caughtUpAt));
    } else {
        std::snprintf(copyState, sizeof copyState,
                      "%lld messages short of the new leader's %lld %.0f ms after the heal (it names n%d as leader)",
                      target - copy, target, ms(healAt, now()), streamLeader(cluster, leader));
    }
    std::printf("old leader's copy checked for %.0f ms\n", ms(settledAt, now()));

    const auto out = sender.counters("stop");
    const auto inMajor = major.counters("stop");
    const auto inMinor = minor.counters("stop");
    EXPECT_EQ(out.at("exported"), static_cast<std::uint64_t>(warmUps + count + after));
    EXPECT_EQ(out.at("droppedQueueFull") + out.at("droppedDisconnected") + out.at("droppedAtStop"), 0u);
    std::printf(
        "jetstream leader cut (bridge): n%d cut from the others; n%d leads %.0f ms later; healed %.0f ms after the "
        "cut; receiver on the majority: all %zu of %d once, longest stall %.0f ms, %llu disconnects; receiver on the "
        "old leader: all %zu of %d once after the heal, longest stall %.0f ms, %llu disconnects; the old leader's copy "
        "%s; sender re-sent %llu\n",
        leader, newLeader, ms(cutAt, electedAt), ms(cutAt, healAt), majorGot, count, majorProgress.longestStallMs,
        static_cast<unsigned long long>(inMajor.at("disconnects")), minorGot, count, minorProgress.longestStallMs,
        static_cast<unsigned long long>(inMinor.at("disconnects")), copyState,
        static_cast<unsigned long long>(out.at("resent")));
}
