// A mosquitto broker of the test's own: started on 127.0.0.1 and a free
// port with a configuration the test writes (no persistence, log to a file,
// MQTT 5 as mosquitto 2 speaks it), ended by its pid. Never a system
// service, never any address but loopback.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/PortClaim.h"
#include "helpers/Process.h"

namespace bridgetest {

class MosquittoBroker {
public:
    struct Options {
        // TLS on the listener: the server's certificate and key, and the
        // CA that client certificates must come from when required.
        std::optional<std::string> tlsCertFile{};
        std::optional<std::string> tlsKeyFile{};
        std::optional<std::string> tlsCaFile{};
        bool requireClientCertificate = false;
        // Only this user with this password, when set.
        std::optional<std::pair<std::string, std::string>> user{};
        // Pick the port and write the configuration, but start later.
        bool startLater = false;
        // Sessions and queued messages on disk in the broker's folder,
        // written after every change, so that they outlive a SIGKILL.
        bool persistence = false;
    };

    // Starts the broker and waits until its port accepts connections.
    MosquittoBroker();
    explicit MosquittoBroker(Options options);
    // Ends it by its pid and removes its folder.
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    int port() const noexcept { return listenPort; }
    std::string url() const;  // mqtt:// or mqtts://127.0.0.1:<port>
    const std::string& folder() const noexcept { return dir; }

    // Kills it at once (SIGKILL), as a crash would.
    void kill();
    // Starts it again on the same port and waits until it accepts.
    void start();
    bool running() const;

private:
    Options options;
    std::string dir;
    std::vector<PortClaim> claim;  // its port, for its whole life (restarts too)
    int listenPort = 0;
    std::unique_ptr<Process> process;
};

// A TCP relay on 127.0.0.1 and a free port to another port of 127.0.0.1,
// for cutting one client's connection while the broker keeps running.
class TcpRelay {
public:
    explicit TcpRelay(int targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::string url() const;  // mqtt://127.0.0.1:<its port>
    // Closes every relayed connection and refuses new ones until restore().
    void cut();
    void restore();

private:
    void run();
    struct State;
    std::unique_ptr<State> state;
};

// A fresh folder below the system's temporary folder; removed by the caller.
std::string makeTemporaryFolder(const std::string& stem);
void removeFolder(const std::string& path);

// Certificates made with the openssl command for one test: a CA, a server
// certificate for 127.0.0.1 signed by it, a client certificate signed by it,
// and a second CA that signed neither.
struct TestCertificates {
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    std::string dir;
    std::string caFile, serverCertFile, serverKeyFile, clientCertFile, clientKeyFile, otherCaFile;
};

}  // namespace bridgetest
