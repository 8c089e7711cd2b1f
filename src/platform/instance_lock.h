#pragma once

#include <filesystem>
#include <string>

namespace kestrovane {

// One helper per settings folder: two would answer phones with the same keys and write the same
// files. The lock is an flock on a file in that folder, so the kernel lets it go when the holder
// ends however it ends, and a stale file never blocks a start.
class InstanceLock {
public:
    enum class Result {
        Held,      // this process holds it now
        Taken,     // another process holds it
        Unusable,  // the file could not be made or locked (the start goes on; see reason())
    };

    explicit InstanceLock(std::filesystem::path file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result acquire();
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path file_;
    int fd_ = -1;
    std::string reason_;
};

}  // namespace kestrovane
