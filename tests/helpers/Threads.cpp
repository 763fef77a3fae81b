/*
 * Counts and inspects the threads of the running process, with one implementation per platform
 * behind the same functions. On Windows the count comes from a system-wide snapshot, and the
 * functions that take or return names give fixed answers at once. Elsewhere a query lists
 * /proc/self/task anew and reads the small files below it, so nothing is kept between calls and a
 * result is only a momentary picture. Waiting means repeating such a query every 5 ms for up to 20
 * s.
 */
#include "helpers/Threads.h"

#if defined(_WIN32)
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <tlhelp32.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tmbtest {

bool waitForThreadCount(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The count must match exactly. A failed snapshot gives -1, which is simply another mismatch
    // and is tried again.
    while (threadCount() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#if defined(_WIN32)

int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The thread snapshot covers the whole system whatever process id is passed, so other
        // processes' threads are dropped here.
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// Windows keeps no name a debugger could read back here; see the thread-name
// test, which watches the naming exception instead.
std::vector<std::string> threadNames() { return {}; }
bool waitForThreadNamed(const std::string&) { return false; }
long threadCpuTicks(const std::string&) { return -1; }

#else

namespace {

std::vector<std::filesystem::path> tasks() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) found.push_back(entry.path());
    return found;
}

// A task that ended after it was listed yields an empty name, because the file no longer opens.
std::string commOf(const std::filesystem::path& task) {
    std::ifstream in(task / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

int threadCount() { return static_cast<int>(tasks().size()); }

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : tasks()) names.push_back(commOf(task));
    return names;
}

bool waitForThreadNamed(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> names = threadNames();
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Reads the first task whose name matches. Linux keeps at most 15 characters of a thread name, so
// a longer argument finds nothing.
long threadCpuTicks(const std::string& name) {
    for (const auto& task : tasks()) {
        if (commOf(task) != name) continue;
        std::ifstream in(task / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        // Skips the eleven fields 3 to 13, which leaves the stream at utime.
        for (int field = 3; field < 14; ++field) fields >> skip;
        long user = 0;
        long system = 0;
        fields >> user >> system;
        return user + system;
    }
    return -1;
}

#endif

}  // namespace tmbtest
