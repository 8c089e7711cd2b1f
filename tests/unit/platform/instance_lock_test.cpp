#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kestrovane {
namespace {

// flock belongs to the open file, so a second lock in this process would be refused just as in
// another one; a child process shows what a second copy of the helper sees.
int childTries(const std::filesystem::path& file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        InstanceLock lock(file);
        ::_exit(static_cast<int>(lock.acquire()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, ASecondHolderIsToldUntilTheFirstLetsGo) {
    test::TempDir dir;
    const auto file = dir / "settings" / "running.lock";  // the folder is made on the way
    {
        InstanceLock first(file);
        ASSERT_EQ(first.acquire(), InstanceLock::Result::Held) << first.reason();
        EXPECT_EQ(first.acquire(), InstanceLock::Result::Held) << "asking again keeps it";
        EXPECT_EQ(childTries(file), static_cast<int>(InstanceLock::Result::Taken));
    }
    // The file stays behind; it blocks nothing once its holder is gone.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(childTries(file), static_cast<int>(InstanceLock::Result::Held));
}

TEST(InstanceLock, AFolderThatCannotHoldTheFileSaysWhy) {
    test::TempDir dir;
    std::ofstream(dir / "plain") << "x";  // a file where the folder should be
    InstanceLock lock(dir / "plain" / "running.lock");
    EXPECT_EQ(lock.acquire(), InstanceLock::Result::Unusable);
    EXPECT_NE(lock.reason().find("running.lock"), std::string::npos) << lock.reason();
}

}  // namespace
}  // namespace kestrovane
