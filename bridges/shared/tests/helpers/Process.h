// A child process for the bridge's tests: started with posix_spawn, its
// standard output read line by line with a time limit, ended by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bridgetest {

class Process {
public:
    // Starts `argv[0]` (a path) with `argv`; standard output goes to a pipe
    // read by readLine, or to `outputFile` (with standard error) when one
    // is given; "-" leaves both as they are.
    explicit Process(const std::vector<std::string>& argv, const std::string& outputFile = "");
    // Ends it if it still runs: SIGTERM, then SIGKILL after a grace period.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const noexcept { return child; }

    // The next line of output, or nothing once `limit` has passed or the
    // output has ended.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Reads lines until one starts with `prefix`; returns it.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds limit);
    // Writes a line to its standard input.
    void writeLine(const std::string& line);

    // Sends `signal` to the pid (never to a group).
    void signal(int signal);
    // Waits for its end, up to `limit`; its exit status, or nothing.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();

private:
    pid_t child = -1;
    int output = -1;
    int input = -1;
    std::string buffered;
    std::optional<int> status;
};

// Runs a command to its end (bounded) and returns its exit status, or -1.
int runToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace bridgetest
