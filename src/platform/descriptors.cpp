#include "platform/descriptors.h"

#include <sys/resource.h>

namespace kestrovane {

namespace {
// What to assume when the limit cannot be read, or is unlimited.
constexpr std::uint64_t kFallback = 1024;
constexpr std::uint64_t kUnlimitedAs = 1u << 20;
}  // namespace

std::uint64_t openFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFallback;
    return limit.rlim_cur == RLIM_INFINITY ? kUnlimitedAs : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return openFileLimit();
}

}  // namespace kestrovane
