// Where the control socket lies and who may talk over it.

#include "ctl/ctl_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kestrovane::ctl {
namespace {

TEST(CtlSocket, LocationFollowsDataDirThenRuntimeFolderThenSettings) {
    EXPECT_EQ(socketLocation(std::filesystem::path("/srv/kv"), "/run/user/1000", "/home/a/.config/kestrovane")->socket,
              "/srv/kv/ctl.sock");
    const auto runtime = socketLocation(std::nullopt, "/run/user/1000", "/home/a/.config/kestrovane");
    EXPECT_EQ(runtime->folder, "/run/user/1000/kestrovane");
    EXPECT_EQ(runtime->socket, "/run/user/1000/kestrovane/ctl.sock");
    // Unset or relative (not a usable runtime folder): the private settings folder.
    EXPECT_EQ(socketLocation(std::nullopt, nullptr, "/home/a/.config/kestrovane")->socket,
              "/home/a/.config/kestrovane/ctl.sock");
    EXPECT_EQ(socketLocation(std::nullopt, "run/user", "/home/a/.config/kestrovane")->socket,
              "/home/a/.config/kestrovane/ctl.sock");
}

TEST(CtlSocket, APathTooLongForASocketAddressIsSaidSo) {
    std::string why;
    const std::string deep = "/" + std::string(120, 'd');
    EXPECT_FALSE(socketLocation(std::filesystem::path(deep), nullptr, "/x", &why));
    EXPECT_NE(why.find("too long"), std::string::npos);
}

TEST(CtlSocket, OnlyAPrivateFolderOfOurOwnIsUsed) {
    const uid_t me = 1000;
    EXPECT_EQ(folderProblem(true, me, S_IFDIR | 0700, me), std::nullopt);
    EXPECT_TRUE(folderProblem(false, me, S_IFREG | 0700, me));
    EXPECT_TRUE(folderProblem(true, 0, S_IFDIR | 0700, me));    // another user's
    EXPECT_TRUE(folderProblem(true, me, S_IFDIR | 0750, me));   // the group may enter
    EXPECT_TRUE(folderProblem(true, me, S_IFDIR | 0701, me));   // anyone may pass through
    EXPECT_TRUE(folderProblem(true, me, S_IFDIR | 01777, me));  // a shared temporary folder
}

TEST(CtlSocket, OnlyTheSameUserIsAPeer) {
    EXPECT_TRUE(peerAllowed(1000, 1000));
    EXPECT_FALSE(peerAllowed(0, 1000));  // root too: the helper answers its own user only
    EXPECT_FALSE(peerAllowed(1001, 1000));
    EXPECT_FALSE(peerAllowed(std::nullopt, 1000));
}

TEST(CtlSocket, PeerCredentialsComeFromTheKernel) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(peerUid(fds[0]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(peerUid(-1), std::nullopt);
}

}  // namespace
}  // namespace kestrovane::ctl
