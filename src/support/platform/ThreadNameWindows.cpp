// Windows: the name reaches an attached debugger through the debugger's
// thread-naming exception (code 0x406D1388 with a THREADNAME_INFO record).
//
// The exception is raised on every call and always handled here. MSVC uses a
// structured exception handler; MinGW g++ has no __try/__except, so there a
// vectored handler, installed only around the raise and last in the chain,
// continues execution for this one code. A debugger still sees the exception
// first, as a first-chance exception, takes the name and lets the process go
// on; so does any vectored handler installed before ours.
#include <windows.h>

#include "support/ThreadName.h"

namespace vrel::MessageBroker {
namespace {

constexpr DWORD threadNameException = 0x406D1388;

#pragma pack(push, 8)
struct THREADNAME_INFO {
    DWORD dwType;      // must be 0x1000
    LPCSTR szName;     // the name
    DWORD dwThreadID;  // thread id, -1 for the caller
    DWORD dwFlags;     // reserved, 0
};
#pragma pack(pop)

#if !defined(_MSC_VER)
LONG CALLBACK continueThreadName(PEXCEPTION_POINTERS info) {
    if (info->ExceptionRecord->ExceptionCode == threadNameException) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

}  // namespace

void setThreadName(const char* name) noexcept {
    THREADNAME_INFO record;
    record.dwType = 0x1000;
    record.szName = name;
    record.dwThreadID = GetCurrentThreadId();
    record.dwFlags = 0;
    const auto* arguments = reinterpret_cast<const ULONG_PTR*>(&record);
    const DWORD count = sizeof(record) / sizeof(ULONG_PTR);
#if defined(_MSC_VER)
    __try {
        RaiseException(threadNameException, 0, count, arguments);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
    }
#else
    PVOID handler = AddVectoredExceptionHandler(0, continueThreadName);
    if (handler == nullptr) return;  // without a handler the raise would end the process
    RaiseException(threadNameException, 0, count, arguments);
    RemoveVectoredExceptionHandler(handler);
#endif
}

}  // namespace vrel::MessageBroker
