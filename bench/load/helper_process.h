#pragma once

// The helper under test as a child process: started headless on a loopback port with simulated
// monitors, its stdout collected line by line with the arrival time of each line, its stdin open
// for pairing decisions. Every wait is bounded; stop() always ends the process.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovane::load {

using SteadyTime = std::chrono::steady_clock::time_point;

class HelperProcess {
public:
    struct Options {
        std::filesystem::path binary;
        std::filesystem::path simulate;  // empty: no --simulate
        std::filesystem::path dataDir;   // empty: a fresh temporary directory, removed by the destructor
        std::uint64_t openFiles = 4096;  // RLIMIT_NOFILE of the child (soft), capped at the hard limit
        // Started as a desktop user starts it: no --data-dir, so the keys go to the session's keyring;
        // the settings still go under dataDir (through XDG_CONFIG_HOME and XDG_DATA_HOME).
        bool desktopKeyring = false;
    };

    explicit HelperProcess(Options options);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Spawns the helper and waits for "listener: ready, port N". Throws std::runtime_error on failure
    // or when the line does not come within `timeout`.
    void start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then SIGKILL after a bounded wait. Returns the exit status (or -signal); idempotent.
    int stop();

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    // From just before the spawn to the arrival of the ready line on our end of the pipe.
    std::chrono::nanoseconds startToReady() const { return readyAt_ - spawnedAt_; }
    bool running();

    // A position in the output: waitFor(after) only looks at later lines.
    std::size_t mark();
    // The first line from `after` on for which `match` is true; absent after the timeout or when
    // the helper has ended.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match, std::size_t after,
                                       std::chrono::milliseconds timeout);
    void answer(const std::string& line);
    std::string output();

private:
    void readLoop(int fd);

    Options options_;
    bool ownDir_ = false;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::uint16_t port_ = 0;
    SteadyTime spawnedAt_{};
    SteadyTime readyAt_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<SteadyTime> lineTimes_;
    bool eof_ = false;
    std::thread reader_;
};

// Resident memory and context switches of a running process, from /proc.
struct ProcessSample {
    std::uint64_t rssKiB = 0;
    std::uint64_t voluntarySwitches = 0;    // summed over all threads
    std::uint64_t involuntarySwitches = 0;  // summed over all threads
    std::size_t threads = 0;
};
ProcessSample sampleProcess(pid_t pid);

}  // namespace kestrovane::load
