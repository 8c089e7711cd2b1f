#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrovane {

InstanceLock::InstanceLock(std::filesystem::path file) : file_(std::move(file)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Result InstanceLock::acquire() {
    if (fd_ >= 0) return Result::Held;
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Close-on-exec: a program the helper starts must not keep the lock after the helper ends.
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        reason_ = file_.string() + ": " + std::strerror(errno);
        return Result::Unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Result::Taken;
        reason_ = file_.string() + ": " + std::strerror(error);
        return Result::Unusable;
    }
    fd_ = fd;
    return Result::Held;
}

}  // namespace kestrovane
