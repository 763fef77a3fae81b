// The connection's security and robustness: TLS with the system's CAs
// across a broker restart, an encrypted key, TLS files settled at start,
// and a server that accepts TCP but never answers CONNECT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "helpers/Eventually.h"
#include "helpers/MosquittoBroker.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::MosquittoBroker;
using bridgetest::TestCertificates;
using Config = tarnwell::MqttBridge::Config;

using bridgetest::eventually;
using bridgetest::patience;

// The callback keeps a pointer to this object, so a StatusLog must outlive the bridge that reports
// to it; the tests declare it before the bridge.
struct StatusLog {
    std::mutex mutex;
    std::vector<std::string> texts;
    tarnwell::MqttBridge::StatusCallback callback() {
        return [this](vrel_MqttBridge_Event, std::string_view text) {
            const std::lock_guard lock(mutex);
            // Copied into a string, as the view need not stay valid after the call.
            texts.emplace_back(text);
        };
    }
    std::string all() {
        const std::lock_guard lock(mutex);
        std::string out;
        for (const std::string& text : texts) out += text + "; ";
        return out;
    }
    bool any(const std::string& fragment) {
        const std::lock_guard lock(mutex);
        for (const std::string& text : texts) {
            if (text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
};

// Exports only. Retries 50 to 300 ms apart let the tests see several failed attempts or a
// reconnect within one wait.
Config configFor(const std::string& url) {
    Config config;
    config.url = url;
    config.topicNamespace = "P";
    config.exportPrefixes = {"data"};
    config.reconnectMin = 50ms;
    config.reconnectMax = 300ms;
    return config;
}

class Connection : public ::testing::Test {
protected:
    tarnwell::Session session;
    TestCertificates certificates;
};

TEST_F(Connection, TlsSurvivesBrokerRestartsWithTheSystemsCasOrACaFile) {
    MosquittoBroker broker({.tlsCertFile = certificates.serverCertFile, .tlsKeyFile = certificates.serverKeyFile});
    // OpenSSL's default CA file, as a host's system store would be.
    ASSERT_EQ(setenv("SSL_CERT_FILE", certificates.caFile.c_str(), 1), 0);
    // SSL_CERT_FILE stays set in both rounds; the second also names the CA file in the config.
    for (const bool systemCas : {true, false}) {
        SCOPED_TRACE(systemCas ? "the system's CAs" : "a CA file");
        StatusLog status;
        Config config = configFor(broker.url());
        config.onStatus = status.callback();
        if (!systemCas) config.tlsCaFile = certificates.caFile;
        tarnwell::MqttBridge bridge(config);
        ASSERT_TRUE(eventually([&] { return bridge.counters().connected == 1; }));
        for (int restart = 1; restart <= 3; ++restart) {
            SCOPED_TRACE(restart);
            broker.kill();
            broker.start();
            // connected alone proves little: right after the kill it may still show the old
            // connection. reconnects adds up over the rounds, so the third restart needs at least
            // 3.
            EXPECT_TRUE(eventually([&] {
                const auto c = bridge.counters();
                return c.reconnects >= static_cast<unsigned>(restart) && c.connected == 1;
            })) << "failed attempts: "
                << bridge.counters().connectFailures << ", status: " << status.all();
        }
    }
    // The environment belongs to the whole process, so later tests must not find this CA file
    // there.
    unsetenv("SSL_CERT_FILE");
}

TEST_F(Connection, AnEncryptedKeyNeedsItsPassphraseAndNothingAsksOnATerminal) {
    const std::string encrypted = certificates.dir + "/client-encrypted.key";
    ASSERT_EQ(bridgetest::runToEnd({TMB_OPENSSL, "pkey", "-in", certificates.clientKeyFile, "-aes-256-cbc", "-passout",
                                    "pass:k3y-phrase", "-out", encrypted}),
              0);
    // The client certificate is required so that the key matters: a bridge that cannot use its key
    // cannot connect.
    MosquittoBroker broker({.tlsCertFile = certificates.serverCertFile,
                            .tlsKeyFile = certificates.serverKeyFile,
                            .tlsCaFile = certificates.caFile,
                            .requireClientCertificate = true});
    Config config = configFor(broker.url());
    config.tlsCaFile = certificates.caFile;
    config.tlsCertFile = certificates.clientCertFile;
    config.tlsKeyFile = encrypted;

    // No passphrase: refused at start, with the reason.
    try {
        tarnwell::MqttBridge refused(config);
        ADD_FAILURE() << "an encrypted key without its passphrase was accepted";
    } catch (const tarnwell::BridgeError& error) {
        EXPECT_EQ(error.code(), vrel_MqttBridge_Ret_Refused);
        EXPECT_NE(std::string(error.what()).find("encrypted"), std::string::npos) << error.what();
    }
    // The right one connects; a wrong one fails to connect, shown nowhere.
    for (const std::string phrase : {"k3y-phrase", "wr0ng-phrase"}) {
        SCOPED_TRACE(phrase);
        StatusLog status;
        config.tlsKeyPassword = phrase;
        // config outlives status, so each round sets the callback anew before it builds a bridge.
        config.onStatus = status.callback();
        tarnwell::MqttBridge bridge(config);
        if (phrase == "k3y-phrase") {
            EXPECT_TRUE(eventually([&] { return bridge.counters().connected == 1; }));
        } else {
            // Two failures show that the bridge tries again and that the wrong passphrase still
            // does not get it in.
            EXPECT_TRUE(eventually([&] { return bridge.counters().connectFailures >= 2; }));
            EXPECT_EQ(bridge.counters().connects, 0u);
        }
        bridge.stop(0ms);
        // Both passphrases contain this word, so one search covers both. A status text that merely
        // says "passphrase" would fail here too.
        EXPECT_FALSE(status.any("phrase")) << "a passphrase in a status text";
    }
}

TEST_F(Connection, TlsFilesAreSettledAtStartAndALaterWorkingDirectoryTrustsNoOtherCa) {
    MosquittoBroker broker({.tlsCertFile = certificates.serverCertFile, .tlsKeyFile = certificates.serverKeyFile});
    // Two folders with a "ca.crt" each: the wrong CA where the bridge starts.
    const std::string wrong = bridgetest::makeTemporaryFolder("tmb-wrong-ca");
    const std::string right = bridgetest::makeTemporaryFolder("tmb-right-ca");
    std::filesystem::copy_file(certificates.otherCaFile, wrong + "/ca.crt");
    std::filesystem::copy_file(certificates.caFile, right + "/ca.crt");
    // The working directory is shared by the whole process, so it is kept here and restored before
    // the folders are removed.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(wrong);
    Config config = configFor(broker.url());
    // A relative name on purpose: it means the wrong CA now and the right one after the change of
    // folder, so a bridge that looked it up again on a retry would connect.
    config.tlsCaFile = "ca.crt";
    tarnwell::MqttBridge bridge(config);
    ASSERT_TRUE(eventually([&] { return bridge.counters().connectFailures >= 2; }));
    std::filesystem::current_path(right);
    const auto failures = bridge.counters().connectFailures;
    // The result is not used: the wait ends on a connect or on four more failures, and the two
    // checks after it tell which. With 2 failures before, it takes 6.
    eventually([&] {
        const auto c = bridge.counters();
        return c.connects > 0 || c.connectFailures >= failures + 4;
    });
    EXPECT_EQ(bridge.counters().connects, 0u) << "trusted a CA it was not given at start";
    EXPECT_GE(bridge.counters().connectFailures, failures + 4);
    std::filesystem::current_path(before);
    bridge.stop(0ms);
    bridgetest::removeFolder(wrong);
    bridgetest::removeFolder(right);
    // A file that cannot be read at start is refused then.
    config.tlsCaFile = right + "/gone.crt";
    // Braces, because tarnwell::MqttBridge(config) as a statement would declare a variable named
    // config. The folder is already gone, so the file cannot be read.
    EXPECT_THROW(tarnwell::MqttBridge{config}, tarnwell::BridgeError);
}

TEST(SilentServer, ACONNECTNeverAnsweredIsReportedAsSuch) {
    tarnwell::Session session;
    // Listens and never reads: the kernel completes the TCP handshake.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept; connections wait in this queue, which has room for repeated attempts
    // by the bridge.
    ASSERT_EQ(listen(sock, 8), 0);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
    StatusLog status;
    Config config = configFor("mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    // The expected status text names these 5 s, so the two must change together.
    config.keepAlive = 5s;
    config.onStatus = status.callback();
    tarnwell::MqttBridge bridge(config);
    EXPECT_TRUE(eventually([&] { return status.any("no CONNACK within 5 s"); }, 30s));
    // An open TCP connection must not count as a connect while CONNECT is unanswered.
    EXPECT_EQ(bridge.counters().connects, 0u);
    bridge.stop(0ms);
    close(sock);
}

}  // namespace
