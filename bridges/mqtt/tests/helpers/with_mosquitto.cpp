// Runs programs against a mosquitto of its own: starts the broker on
// 127.0.0.1 and a free port, starts each program with "{url}" in its
// arguments replaced by the broker's url, waits for all of them (60 s at
// most), ends the broker by its pid and fails unless every program
// succeeded.
//
//   with_mosquitto PROGRAM ARGS... [-- PROGRAM ARGS...]...
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "MosquittoBroker.h"

int main(int argc, char** argv) {
    bridgetest::MosquittoBroker broker;
    std::vector<std::vector<std::string>> commands(1);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            commands.emplace_back();
            continue;
        }
        if (arg == "{url}") arg = broker.url();
        commands.back().push_back(arg);
    }
    std::vector<std::unique_ptr<bridgetest::Process>> running;
    for (const auto& command : commands) {
        if (!command.empty()) running.push_back(std::make_unique<bridgetest::Process>(command, "-"));
    }
    int failures = 0;
    for (auto& process : running) {
        const auto status = process->wait(std::chrono::seconds(60));
        if (!status || *status != 0) ++failures;
    }
    std::cout << "with_mosquitto: " << running.size() - failures << " of " << running.size() << " succeeded"
              << std::endl;
    return failures == 0 ? 0 : 1;
}
