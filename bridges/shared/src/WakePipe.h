// Wakes the network thread from its poll(): a pipe whose read end sits
// beside the MQTT socket in the poll set.
#pragma once

namespace vrel::Bridges {

class WakePipe {
public:
    // Throws std::system_error if the pipe cannot be made.
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int readEnd() const noexcept { return ends[0]; }
    // Any thread: makes the read end readable. Never blocks.
    void signal() noexcept;
    // The polling thread, after a wake-up.
    void drain() noexcept;

private:
    int ends[2] = {-1, -1};
};

}  // namespace vrel::Bridges
