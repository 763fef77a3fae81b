#include "TlsFiles.h"

#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "SharedParts.h"

namespace vrel::MqttBridge {
namespace {

// The absolute path of a file that can be read now, or a refusal naming it.
std::string readableFile(const std::string& path, const char* what) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    std::ifstream file(absolute, std::ios::binary);
    if (error || !file) {
        throw Refusal(std::string("the TLS ") + what + " \"" + path +
                      "\" cannot be read: " + std::generic_category().message(errno));
    }
    return absolute.lexically_normal().string();
}

bool isEncryptedPem(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// OpenSSL's default place for a CA store: the variable if set, else its
// compiled-in path; kept if it exists.
std::optional<std::string> systemPlace(const char* variable, const char* compiledIn, bool folder) {
    // Read once, at start, as OpenSSL itself reads it: a host that changes
    // its environment while starting a bridge races with OpenSSL too.
    const char* set = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
    const std::filesystem::path path = set != nullptr && *set != '\0' ? set : compiledIn;
    std::error_code error;
    const bool usable =
        folder ? std::filesystem::is_directory(path, error) : std::filesystem::is_regular_file(path, error);
    if (!usable) return std::nullopt;
    return std::filesystem::absolute(path, error).lexically_normal().string();
}

}  // namespace

TlsFiles resolveTlsFiles(const Settings& s) {
    TlsFiles files;
    if (s.tlsCaFile) {
        files.caFile = readableFile(*s.tlsCaFile, "CA file");
    } else {
        files.caFile = systemPlace(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false);
        files.caFolder = systemPlace(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true);
        if (!files.caFile && !files.caFolder) {
            throw Refusal(std::string("no tlsCaFile and no system CA store: neither ") + X509_get_default_cert_file() +
                          " nor " + X509_get_default_cert_dir() + " (nor " + X509_get_default_cert_file_env() + " or " +
                          X509_get_default_cert_dir_env() + ") names one");
        }
    }
    if (s.tlsCertFile) files.certFile = readableFile(*s.tlsCertFile, "client certificate");
    if (s.tlsKeyFile) {
        files.keyFile = readableFile(*s.tlsKeyFile, "key file");
        files.keyEncrypted = isEncryptedPem(*files.keyFile);
        if (files.keyEncrypted && !s.tlsKeyPassword) {
            throw Refusal("the TLS key file \"" + *s.tlsKeyFile +
                          "\" is encrypted and no tlsKeyPassword is set (the bridge never asks on a terminal)");
        }
    }
    return files;
}

}  // namespace vrel::MqttBridge
