/*
 * Starts a child process with a pipe to its input and, unless an output file is named, one from
 * its output, then exchanges lines with it and collects its exit status. readLine moves bytes from
 * the pipe into `buffered` and cuts lines from there; waitForLine is built on it, so both use up
 * the same stream. wait is where the child is reaped and `status` filled; running, the destructor
 * and runToEnd go through it, and signal consults `status` before sending.
 */
#include "helpers/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bridgetest {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings' storage, so argv must outlive the result; the null at the end
// is how posix_spawn finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& outputFile) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    if (outputFile.empty() && pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    if (outputFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    } else if (outputFile != "-") {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Comes after the open, so that standard error follows standard output into the same file
        // and shares its offset.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    std::vector<char*> args = pointers(argv);
    const int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input = in[1];
    if (outputFile.empty()) {
        // While the parent kept its own copy of the write end, readLine would never see the end of
        // the output.
        close(out[1]);
        output = out[0];
    }
    if (rc != 0) {
        child = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Process::~Process() {
    if (running()) {
        signal(SIGTERM);
        if (!wait(std::chrono::milliseconds(5000))) {
            signal(SIGKILL);
            wait(std::chrono::milliseconds(5000));
        }
    }
    if (output >= 0) close(output);
    if (input >= 0) close(input);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const std::size_t end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        if (output < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{output, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = read(output, chunk, sizeof chunk);
        if (got <= 0) {
            close(output);
            output = -1;
            // A last line without a newline is still handed out; later calls then return nothing.
            if (buffered.empty()) return std::nullopt;
            std::string line;
            line.swap(buffered);
            return line;
        }
        buffered.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> Process::waitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!line) return std::nullopt;
        // Lines that do not match are consumed and lost to later reads.
        if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
}

void Process::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (input >= 0) {
        [[maybe_unused]] const ssize_t written = write(input, text.data(), text.size());
    }
}

void Process::signal(int number) {
    // Once the child is reaped its pid may belong to another process, so a known status stops the
    // signal.
    if (child > 0 && !status) kill(child, number);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    if (status) return status;
    if (child <= 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(child, &raw, WNOHANG);
        if (done == child) {
            // Death by a signal is mapped as shells do it: SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status;
        }
        if (done < 0 || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A zero limit still asks waitpid once, so this call also reaps a child that has ended.
bool Process::running() { return child > 0 && !wait(std::chrono::milliseconds(0)); }

int runToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    // Both output streams are discarded; on a timeout the result is -1 and the destructor ends the
    // child.
    Process process(argv, "/dev/null");
    const auto result = process.wait(limit);
    return result ? *result : -1;
}

}  // namespace bridgetest
