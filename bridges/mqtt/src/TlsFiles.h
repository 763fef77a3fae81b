// The TLS files a bridge uses, settled once at start: absolute paths that
// could be read then, so that a later change of the working directory or of
// the environment never changes whom the bridge trusts, and every reconnect
// loads the same files.
#pragma once

#include <optional>
#include <string>

#include "Settings.h"

namespace vrel::MqttBridge {

struct TlsFiles {
    // What signs the broker's certificate: the configured CA file, or the
    // system's CA store as OpenSSL finds it by default (SSL_CERT_FILE and
    // SSL_CERT_DIR if set, else its own file and folder); one or both.
    std::optional<std::string> caFile;
    std::optional<std::string> caFolder;
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    bool keyEncrypted = false;  // a PEM key that needs its passphrase
};

// Throws Refusal, naming the file and why, when one cannot be read, no
// system CA store is found, or the key is encrypted and no passphrase is
// configured.
TlsFiles resolveTlsFiles(const Settings& settings);

}  // namespace vrel::MqttBridge
