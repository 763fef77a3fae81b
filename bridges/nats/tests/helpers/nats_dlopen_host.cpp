// A host that loads the NATS bridge's library at run time: rounds of
// dlopen, start, a message out, stop, dlclose, so that the library (and
// libnats with it, which this program does not link) is unloaded and
// loaded again. "ROUND <n>" after each; exit status 0 when all went.
//
//   nats_dlopen_host LIBRARY URL ROUNDS
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TarnwellMessageBroker.h"
#include "TarnwellNatsBridge.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int rounds = std::atoi(argv[3]);
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 3;
    for (int round = 0; round < rounds; ++round) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::printf("DLOPEN FAILED %s\n", dlerror());
            return 4;
        }
        using DefaultConfig = void (*)(vrel_NatsBridge_Config*);
        using Start = vrel_NatsBridge_Ret (*)(const vrel_NatsBridge_Config*, vrel_NatsBridge**, char*, size_t);
        using Stop = vrel_NatsBridge_Ret (*)(vrel_NatsBridge*, uint32_t, vrel_NatsBridge_Counters*);
        const auto defaultConfig = reinterpret_cast<DefaultConfig>(dlsym(library, "vrel_NatsBridge_defaultConfig"));
        const auto start = reinterpret_cast<Start>(dlsym(library, "vrel_NatsBridge_start"));
        const auto stop = reinterpret_cast<Stop>(dlsym(library, "vrel_NatsBridge_stop"));
        if (defaultConfig == nullptr || start == nullptr || stop == nullptr) return 5;
        const char* urls[] = {argv[2]};
        const char* out[] = {"d"};
        vrel_NatsBridge_Config config;
        defaultConfig(&config);
        config.urls = urls;
        config.urlCount = 1;
        config.subjectNamespace = "dl";
        config.exportPrefixes = out;
        config.exportPrefixCount = 1;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        if (start(&config, &bridge, error, sizeof error) != vrel_NatsBridge_Ret_Success) {
            std::printf("START FAILED %s\n", error);
            return 6;
        }
        vrel_MessageBroker_publish("d/x", "1", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected and sent, as a rule
        vrel_NatsBridge_Counters counters{};
        counters.size = sizeof counters;
        if (stop(bridge, 1000, &counters) != vrel_NatsBridge_Ret_Success) return 7;
        dlclose(library);
        void* nats = dlopen("libnats.so.3.4", RTLD_NOW | RTLD_NOLOAD);
        if (nats != nullptr) dlclose(nats);
        std::printf("ROUND %d exported %llu libnats %s\n", round, static_cast<unsigned long long>(counters.exported),
                    nats != nullptr ? "still loaded" : "unloaded");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // libnats's threads, if any were left, run on
    }
    vrel_MessageBroker_terminate();
    return 0;
}
