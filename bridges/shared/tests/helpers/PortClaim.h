// Loopback ports for a test's own servers, claimed across processes.
//
// Binding to port 0 only says that a port is free now. A server that a test
// kills and starts again on its port, or one started after a client was
// pointed at it, leaves the port unbound for a while, and a test running in
// another process may be handed the same port meanwhile: its server then
// takes the first test's clients. A claim is an exclusive flock on a file
// named after the port in a folder of the temporary directory, held for the
// claim's life (the kernel drops it when the process ends, however it
// ends), and a port whose file another process has locked is never handed
// out.
#pragma once

#include <cstddef>
#include <vector>

namespace bridgetest {

class PortClaim {
public:
    PortClaim(int port, int lockFd) noexcept : number(port), fd(lockFd) {}
    ~PortClaim();
    PortClaim(PortClaim&& other) noexcept : number(other.number), fd(other.fd) { other.fd = -1; }
    PortClaim& operator=(PortClaim&& other) noexcept;
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    int port() const noexcept { return number; }

private:
    int number;
    int fd;  // the locked file; -1 when the folder cannot be written (then not claimed)
};

// `count` different ports of 127.0.0.1 nobody listens on now and no other
// process has claimed. Throws std::runtime_error when none can be had.
std::vector<PortClaim> claimPorts(std::size_t count);

}  // namespace bridgetest
