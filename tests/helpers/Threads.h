// What the process's threads look like, read from /proc (Linux only).
#pragma once

#include <string>
#include <vector>

namespace tmbtest {

int threadCount();
std::vector<std::string> threadNames();
// Waits (generously) until the process has `count` threads: a joined thread
// may take a moment to disappear from the system's list (Wine, for one).
bool waitForThreadCount(int count);
// Waits (generously) until a thread named `name` exists.
bool waitForThreadNamed(const std::string& name);
// Processor time (user + system, clock ticks) of the thread named `name`,
// or -1 if there is none.
long threadCpuTicks(const std::string& name);

}  // namespace tmbtest
