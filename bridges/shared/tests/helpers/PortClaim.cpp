#include "helpers/PortClaim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace bridgetest {
namespace {

struct Socket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

// The lock file's descriptor, locked; -1 when the folder cannot be
// written; -2 when another process holds the lock.
int lockFor(int port) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tmb-test-ports";
    mkdir(folder.c_str(), 01777);  // sticky and open to all: every user's tests share it
    const std::string file = (folder / std::to_string(port)).string();
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

PortClaim::~PortClaim() {
    if (fd >= 0) close(fd);  // drops the lock
}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        number = other.number;
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

std::vector<PortClaim> claimPorts(std::size_t count) {
    // Every socket stays bound until the end, so the kernel hands out a
    // different port each time, also in place of one claimed elsewhere.
    std::vector<std::unique_ptr<Socket>> held;
    std::vector<PortClaim> claims;
    for (int attempt = 0; attempt < 1000 && claims.size() < count; ++attempt) {
        auto sock = std::make_unique<Socket>();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (sock->fd < 0 || bind(sock->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(sock->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no free port on 127.0.0.1");
        }
        const int port = ntohs(address.sin_port);
        held.push_back(std::move(sock));
        const int fd = lockFor(port);
        if (fd == -2) continue;  // another test process's port
        claims.emplace_back(port, fd);
    }
    if (claims.size() < count) throw std::runtime_error("no unclaimed port on 127.0.0.1");
    return claims;
}

}  // namespace bridgetest
