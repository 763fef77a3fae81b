#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bridgetest {
namespace {

using namespace std::chrono_literals;

bool accepts(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return ok;
}

std::string currentUser() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

void run(const std::vector<std::string>& argv) {
    if (runToEnd(argv) != 0) throw std::runtime_error("failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
}

}  // namespace

std::string makeTemporaryFolder(const std::string& stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void removeFolder(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Options{}) {}

MosquittoBroker::MosquittoBroker(Options options) : options(std::move(options)) {
    dir = makeTemporaryFolder("tmb-mosquitto");
    claim = claimPorts(1);
    listenPort = claim.front().port();
    std::ofstream config(dir + "/mosquitto.conf");
    config << "listener " << listenPort << " 127.0.0.1\n"
           << (this->options.persistence ? "persistence true\npersistence_location " + dir +
                                               "/\nautosave_on_changes true\nautosave_interval 1\n"
                                         : std::string("persistence false\n"))
           << "log_dest stdout\n"
           << "log_type error\nlog_type warning\nlog_type notice\n"
           << "connection_messages true\n"
           // No per-client limit on queued messages: a test's slow reader
           // must not lose QoS 1 messages to mosquitto's default of 1000.
           << "max_queued_messages 0\n"
           // Run as root, mosquitto would switch to its own user, who may
           // not read this folder: stay the user running the test.
           << "user " << currentUser() << "\n";
    if (this->options.tlsCertFile) {
        config << "certfile " << *this->options.tlsCertFile << "\nkeyfile " << *this->options.tlsKeyFile << "\n";
        if (this->options.tlsCaFile) config << "cafile " << *this->options.tlsCaFile << "\n";
        config << "require_certificate " << (this->options.requireClientCertificate ? "true" : "false") << "\n";
    }
    if (this->options.user) {
        const std::string passwords = dir + "/passwords";
        run({TMB_MOSQUITTO_PASSWD, "-c", "-b", passwords, this->options.user->first, this->options.user->second});
        config << "allow_anonymous false\npassword_file " << passwords << "\n";
    } else {
        config << "allow_anonymous true\n";
    }
    config.close();
    if (!this->options.startLater) start();
}

MosquittoBroker::~MosquittoBroker() {
    process.reset();  // SIGTERM to its pid, then SIGKILL if it lingers
    removeFolder(dir);
}

std::string MosquittoBroker::url() const {
    return std::string(options.tlsCertFile ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(listenPort);
}

void MosquittoBroker::start() {
    process = std::make_unique<Process>(std::vector<std::string>{TMB_MOSQUITTO, "-c", dir + "/mosquitto.conf"},
                                        dir + "/mosquitto.log");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepts(listenPort)) {
        if (!process->running() || std::chrono::steady_clock::now() > deadline) {
            std::ifstream log(dir + "/mosquitto.log");
            const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            throw std::runtime_error("mosquitto did not start on port " + std::to_string(listenPort) + ": " + text);
        }
        std::this_thread::sleep_for(10ms);
    }
}

void MosquittoBroker::kill() {
    if (!process) return;
    process->signal(SIGKILL);
    process->wait(5s);
    process.reset();
}

bool MosquittoBroker::running() const { return process && process->running(); }

TestCertificates::TestCertificates() {
    dir = makeTemporaryFolder("tmb-certs");
    const std::string openssl = TMB_OPENSSL;
    const auto path = [this](const char* name) { return dir + "/" + name; };
    caFile = path("ca.crt");
    otherCaFile = path("other-ca.crt");
    serverCertFile = path("server.crt");
    serverKeyFile = path("server.key");
    clientCertFile = path("client.crt");
    clientKeyFile = path("client.key");
    std::ofstream(path("server.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const auto selfSigned = [&](const std::string& key, const std::string& cert, const std::string& name) {
        run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key, "-out", cert, "-days", "2", "-subj", "/CN=" + name});
    };
    const auto signedBy = [&](const std::string& key, const std::string& cert, const std::string& name,
                              const std::string& extensions) {
        const std::string request = cert + ".csr";
        run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
             "-out", request, "-subj", "/CN=" + name});
        std::vector<std::string> sign = {
            openssl,           "x509", "-req", "-in",   request, "-CA", caFile, "-CAkey", path("ca.key"),
            "-CAcreateserial", "-out", cert,   "-days", "2"};
        if (!extensions.empty()) {
            sign.push_back("-extfile");
            sign.push_back(extensions);
        }
        run(sign);
    };
    selfSigned(path("ca.key"), caFile, "tarnwell-test-ca");
    selfSigned(path("other-ca.key"), otherCaFile, "someone-else");
    signedBy(serverKeyFile, serverCertFile, "127.0.0.1", path("server.ext"));
    signedBy(clientKeyFile, clientCertFile, "tarnwell-test-client", "");
}

TestCertificates::~TestCertificates() { removeFolder(dir); }

}  // namespace bridgetest

namespace bridgetest {

struct TcpRelay::State {
    int targetPort = 0;
    std::vector<PortClaim> claim;  // its port while it lives
    int port = 0;
    std::mutex mutex;  // guards everything below
    int listener = -1;
    bool cutNow = false;
    bool ending = false;
    std::vector<std::pair<int, int>> links;  // client, target
    std::thread thread;
};

namespace {

int listenOn(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(sock, 16) != 0) {
        close(sock);
        throw std::runtime_error("the relay cannot listen");
    }
    return sock;
}

int connectTo(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : state(std::make_unique<State>()) {
    state->targetPort = targetPort;
    state->claim = claimPorts(1);
    state->port = state->claim.front().port();
    state->listener = listenOn(state->port);
    state->thread = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    {
        const std::lock_guard lock(state->mutex);
        state->ending = true;
    }
    state->thread.join();
    for (const auto& [a, b] : state->links) {
        close(a);
        close(b);
    }
    if (state->listener >= 0) close(state->listener);
}

std::string TcpRelay::url() const { return "mqtt://127.0.0.1:" + std::to_string(state->port); }

void TcpRelay::cut() {
    const std::lock_guard lock(state->mutex);
    state->cutNow = true;
    for (const auto& [a, b] : state->links) {
        shutdown(a, SHUT_RDWR);
        close(a);
        close(b);
    }
    state->links.clear();
    close(state->listener);  // new connections are refused
    state->listener = -1;
}

void TcpRelay::restore() {
    const std::lock_guard lock(state->mutex);
    state->cutNow = false;
    state->listener = listenOn(state->port);
}

// Polls the listener and every link in steps of 20 ms, so that cut() and
// the destructor take effect quickly; bounded by `ending`.
void TcpRelay::run() {
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds;
        {
            const std::lock_guard lock(state->mutex);
            if (state->ending) return;
            if (state->listener >= 0) fds.push_back({state->listener, POLLIN, 0});
            for (const auto& [a, b] : state->links) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        const std::lock_guard lock(state->mutex);
        if (state->cutNow) continue;  // the sockets polled may be closed already
        std::size_t first = 0;
        if (state->listener >= 0 && !fds.empty() && fds[0].fd == state->listener) {
            first = 1;
            if ((fds[0].revents & POLLIN) != 0) {
                const int client = accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int target = client >= 0 ? connectTo(state->targetPort) : -1;
                if (target >= 0) {
                    const int yes = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    state->links.emplace_back(client, target);
                } else if (client >= 0) {
                    close(client);
                }
            }
        }
        std::vector<std::size_t> broken;
        for (std::size_t i = first; i + 1 < fds.size(); i += 2) {
            const std::size_t link = (i - first) / 2;
            if (link >= state->links.size()) break;
            for (int side = 0; side < 2; ++side) {
                if ((fds[i + static_cast<std::size_t>(side)].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const int from = side == 0 ? state->links[link].first : state->links[link].second;
                const int to = side == 0 ? state->links[link].second : state->links[link].first;
                const ssize_t got = read(from, buffer, sizeof buffer);
                bool ok = got > 0;
                for (ssize_t sent = 0; ok && sent < got;) {
                    const ssize_t wrote = send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                    ok = wrote > 0;
                    if (ok) sent += wrote;
                }
                if (!ok) {
                    broken.push_back(link);
                    break;
                }
            }
        }
        for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
            close(state->links[*it].first);
            close(state->links[*it].second);
            state->links.erase(state->links.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

}  // namespace bridgetest
