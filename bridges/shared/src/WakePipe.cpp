#include "WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vrel::Bridges {

WakePipe::WakePipe() {
    if (pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int end : ends) {
        // Neither end may block: a full pipe already says "wake up".
        if (fcntl(end, F_SETFL, O_NONBLOCK) != 0 || fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            throw std::system_error(error, std::generic_category(), "fcntl");
        }
    }
}

WakePipe::~WakePipe() {
    close(ends[0]);
    close(ends[1]);
}

void WakePipe::signal() noexcept {
    const char byte = 1;
    // EAGAIN: the pipe is full, so the reader will wake anyway.
    [[maybe_unused]] const ssize_t written = write(ends[1], &byte, 1);
}

void WakePipe::drain() noexcept {
    char bytes[64];
    while (read(ends[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace vrel::Bridges
