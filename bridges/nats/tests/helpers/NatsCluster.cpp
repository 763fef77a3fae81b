/*
 * Runs a group of local nats-server processes for a test and asks their monitoring ports over
 * plain HTTP whether they are ready. Construction makes a temporary folder, then startAll() claims
 * ports, writes one config per node, starts the processes and waits in awaitHealthy(), which polls
 * healthy() and through it httpGet(). Later calls go by each node's process pointer: null marks a
 * node that may be started, so restart() needs a kill() first. Ports, config and store paths stay
 * as they were, so a restarted node returns at the same addresses with its data.
 */
#include "helpers/NatsCluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace natstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closes a socket at the end of its scope.
class Socket {
public:
    // Close-on-exec keeps the descriptor out of programs the test starts meanwhile. On failure fd
    // is -1, which httpGet() checks and the destructor skips.
    Socket() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice, perhaps hitting one reused since.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// mkdtemp replaces the XXXXXX in place, so after the call `pattern` holds the name of the folder
// it created.
std::string makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tmb-nats-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

// Failures on the way give 0 and leave `body` untouched; an answer without a blank line after its
// headers gives its status and an empty body.
int httpGet(int port, const std::string& path, std::string* body, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    Socket sock;
    if (sock.fd < 0) return 0;
    const sockaddr_in address = loopback(port);
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 0;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // Without MSG_NOSIGNAL, a server that has just closed the connection would end the test
    // process by SIGPIPE.
    if (send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string answer;
    char buffer[4096];
    for (;;) {  // HTTP/1.0: the server closes after the answer
        // Worked out anew each round, so an answer trickling in cannot stretch the limit: with
        // 2000 ms given and 1500 ms gone, poll waits at most 500 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd readable{sock.fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) <= 0) return 0;
        const ssize_t got = recv(sock.fd, buffer, sizeof buffer, 0);
        if (got < 0) return 0;
        if (got == 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
        if (answer.size() > (1u << 20)) return 0;
    }
    // "HTTP/1.x NNN ..."
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
    // In "HTTP/1.0 200 OK" the first space is at 8, so atoi reads from 9 and stops at the next
    // space: 200.
    const int status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    if (body != nullptr) {
        const std::size_t end = answer.find("\r\n\r\n");
        *body = end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    return status;
}

NatsCluster::NatsCluster() : NatsCluster(Options{}) {}

NatsCluster::NatsCluster(Options options) : options(options), dir(makeFolder()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startAll()) return;
        stopAll();  // a port was taken meanwhile, or the cluster was slow: fresh ports
    }
    // The destructor does not run for an object whose constructor throws, so the folder is removed
    // here.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    throw std::runtime_error("the NATS cluster did not become healthy (logs were in the test's temporary folder)");
}

NatsCluster::~NatsCluster() {
    // The servers write their logs and stores in the folder, so they end before it is removed.
    stopAll();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

bool NatsCluster::startAll() {
    const std::size_t count = static_cast<std::size_t>(options.nodes);
    // Three ports per node: with 3 nodes, 9 claims, of which the second node takes indices 3, 4
    // and 5.
    claims = bridgetest::claimPorts(3 * count);
    std::vector<int> ports;
    for (const bridgetest::PortClaim& claim : claims) ports.push_back(claim.port());
    nodes.clear();
    nodes.resize(count);
    std::string routes;
    for (std::size_t i = 0; i < count; ++i) {
        nodes[i].clientPort = ports[3 * i];
        nodes[i].clusterPort = ports[3 * i + 1];
        nodes[i].monitorPort = ports[3 * i + 2];
        routes += "    nats-route://127.0.0.1:" + std::to_string(nodes[i].clusterPort) + "\n";
    }
    // A second loop, since each config lists the routes of every node and so needs all cluster
    // ports first.
    for (std::size_t i = 0; i < count; ++i) {
        Node& node = nodes[i];
        // Appended, not "n" + ...: g++ 12 at -O3 sees a false overlap (-Wrestrict) in that.
        std::string name = "n";
        name += std::to_string(i + 1);
        node.config = dir + "/" + name + ".conf";
        node.log = dir + "/" + name + ".log";
        std::ofstream config(node.config);
        config << "server_name: " << name << "\n"
               << "listen: 127.0.0.1:" << node.clientPort << "\n"
               << "http: 127.0.0.1:" << node.monitorPort
               << "\n"
               // Stale clients (a partition, a stopped process) noticed in seconds.
               << "ping_interval: \"2s\"\nping_max: 2\nwrite_deadline: \"2s\"\n";
        if (options.maxControlLine > 0) config << "max_control_line: " << options.maxControlLine << "\n";
        // Each node has a store folder of its own, which kill() leaves in place for the next
        // start.
        if (options.jetStream) {
            config << "jetstream {\n  store_dir: \"" << dir << "/store-" << name << "\"\n"
                   << "  max_memory_store: 64MB\n  max_file_store: 2GB\n}\n";
        }
        config << "cluster {\n  name: tmb\n  listen: 127.0.0.1:" << node.clusterPort << "\n"
               << "  connect_retries: 120\n  routes: [\n"
               << routes << "  ]\n}\n";
        if (!config) throw std::runtime_error("cannot write " + node.config);
    }
    // All are started before any is awaited: a node is healthy only once its routes to the others
    // stand.
    for (Node& node : nodes) startNode(node);
    for (int i = 0; i < size(); ++i) {
        if (!awaitHealthy(i, 20s)) return false;
    }
    return true;
}

void NatsCluster::startNode(Node& node) {
    node.process = std::make_unique<bridgetest::Process>(
        std::vector<std::string>{TMB_NATS_SERVER, "-c", node.config, "-l", node.log}, "-");
}

// The entries stay in `nodes`, only their processes go.
void NatsCluster::stopAll() noexcept {
    for (Node& node : nodes) node.process.reset();  // SIGTERM, then SIGKILL, by pid
}

std::string NatsCluster::url(int node) const { return "nats://127.0.0.1:" + std::to_string(clientPort(node)); }

// With three nodes, urls(1) gives the second, the first, then the third.
std::vector<std::string> NatsCluster::urls(int first) const {
    std::vector<std::string> all{url(first)};
    for (int i = 0; i < size(); ++i) {
        if (i != first) all.push_back(url(i));
    }
    return all;
}

// -1 for a stopped node. Check it before signalling: to the system's kill(), -1 means every
// process the caller may signal.
pid_t NatsCluster::pid(int node) const {
    const Node& n = nodes.at(static_cast<std::size_t>(node));
    return n.process ? n.process->pid() : -1;
}

// A node that ended by itself keeps its process object: this returns false, yet restart() throws
// until kill() has cleared it.
bool NatsCluster::running(int node) const {
    const Node& n = nodes.at(static_cast<std::size_t>(node));
    return n.process && n.process->running();
}

void NatsCluster::kill(int node) {
    Node& n = nodes.at(static_cast<std::size_t>(node));
    if (!n.process) return;
    n.process->signal(SIGKILL);
    // Waits for the end before dropping the object, so that a following restart() finds the ports
    // and store given up.
    n.process->wait(10s);
    n.process.reset();
}

void NatsCluster::restart(int node) {
    Node& n = nodes.at(static_cast<std::size_t>(node));
    if (n.process) throw std::logic_error("node still runs");
    startNode(n);
    if (!awaitHealthy(node, 30s)) throw std::runtime_error("restarted node did not become healthy");
}

void NatsCluster::restartStopped(bool untilHealthy) {
    // Remembers which nodes this call started, so that only these are awaited.
    std::vector<int> started;
    for (int i = 0; i < size(); ++i) {
        Node& n = nodes[static_cast<std::size_t>(i)];
        if (n.process) continue;
        startNode(n);
        started.push_back(i);
    }
    for (const int i : started) {
        // Here the server's own readiness is enough. When the 30 s pass without it, the loop goes
        // on to the next node and nothing is thrown.
        if (!untilHealthy) {
            const Clock::time_point deadline = Clock::now() + 30s;
            while (Clock::now() < deadline &&
                   httpGet(monitorPort(i), "/healthz?js-server-only=true", nullptr, 2s) != 200) {
                std::this_thread::sleep_for(50ms);
            }
            continue;
        }
        if (!awaitHealthy(i, 60s)) {
            // The body of /healthz says what is still missing, so it goes into the exception.
            // Index 0 is named n1.
            std::string why;
            httpGet(monitorPort(i), "/healthz", &why, 2s);
            throw std::runtime_error("restarted node n" + std::to_string(i + 1) + " did not become healthy: " + why);
        }
    }
}

bool NatsCluster::healthy(int node) const {
    const Node& n = nodes.at(static_cast<std::size_t>(node));
    if (!n.process || !n.process->running()) return false;
    if (httpGet(n.monitorPort, "/healthz", nullptr, 2s) != 200) return false;
    std::string routes;
    if (httpGet(n.monitorPort, "/routez", &routes, 2s) != 200) return false;
    // Matches the server's JSON as text, spacing included. With 3 nodes it looks for "num_routes":
    // 2, and the comma keeps 2 from matching 20.
    return routes.find("\"num_routes\": " + std::to_string(size() - 1) + ",") != std::string::npos;
}

// The limit is checked between polls, so a healthy() call already under way may end after it.
bool NatsCluster::awaitHealthy(int node, std::chrono::milliseconds limit) const {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!running(node)) return false;  // it ended: its port was taken, say
        if (healthy(node)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace natstest
