// Windows: thread names reach a debugger through the naming exception. This
// test stands in for the debugger with a vectored handler of its own, which
// sees the exception before the library's handler continues it.
#include <windows.h>

#include <mutex>
#include <set>
#include <string>

#include "helpers/Recorder.h"
#include "support/ThreadName.h"

namespace tmbtest {
namespace {

#pragma pack(push, 8)
struct NameRecord {
    DWORD type;
    LPCSTR name;
    DWORD threadId;
    DWORD flags;
};
#pragma pack(pop)

std::mutex seenMutex;
std::set<std::pair<std::string, DWORD>> seen;

LONG CALLBACK watchNames(PEXCEPTION_POINTERS pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode == 0x406D1388 && record->NumberParameters * sizeof(ULONG_PTR) >= sizeof(NameRecord)) {
        const auto* info = reinterpret_cast<const NameRecord*>(record->ExceptionInformation);
        if (info->type == 0x1000 && info->flags == 0) {
            const std::lock_guard lock(seenMutex);
            seen.insert({info->name, info->threadId});
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;  // as a debugger would, let the raiser continue
}

bool sawName(const std::string& name) {
    const std::lock_guard lock(seenMutex);
    for (const auto& [seenName, id] : seen) {
        if (seenName == name) return true;
    }
    return false;
}

TEST(ThreadNameWindows, ThreadsAreNamedThroughTheDebuggerException) {
    PVOID handler = AddVectoredExceptionHandler(1, watchNames);
    ASSERT_NE(handler, nullptr);

    vrel::MessageBroker::setThreadName("Tarnwell/Test");  // returns normally, named or not
    {
        const std::lock_guard lock(seenMutex);
        EXPECT_EQ(seen.count({"Tarnwell/Test", GetCurrentThreadId()}), 1u);
    }

    Recorder::install();
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    ASSERT_TRUE(Recorder::waitForLine("EventLoop starting"));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!(sawName("Tarnwell/MessageBroker") && sawName("Tarnwell/MessageBroker/Supervisor")) &&
           std::chrono::steady_clock::now() < deadline) {
        Sleep(5);
    }
    EXPECT_TRUE(sawName("Tarnwell/MessageBroker"));
    EXPECT_TRUE(sawName("Tarnwell/MessageBroker/Supervisor"));
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    Recorder::uninstall();
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace
}  // namespace tmbtest
