#pragma once

// Where the local control socket lives and who may use it. The rules are pure functions over
// plain values (environment, file status, peer credentials) so that they are tested without
// sockets; the few system calls that feed them are here too.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovane::ctl {

struct SocketLocation {
    // The private folder that holds the socket (mode 0700, ours): its mode is what keeps every
    // other user from even reaching the socket.
    std::filesystem::path folder;
    std::filesystem::path socket;
};

// With --data-dir the socket lies in that folder (the helper keeps it private); otherwise in
// $XDG_RUNTIME_DIR/kestrovane (the session's own runtime folder); without a runtime folder, in the
// helper's settings folder (`fallbackFolder`). Absent when the path would not fit a Unix socket
// address, with the reason in `why`.
std::optional<SocketLocation> socketLocation(const std::optional<std::filesystem::path>& dataDir,
                                             const char* xdgRuntimeDir, const std::filesystem::path& fallbackFolder,
                                             std::string* why = nullptr);
// The same for this process: its environment and the helper's settings folder.
std::optional<SocketLocation> socketLocationHere(const std::optional<std::filesystem::path>& dataDir,
                                                 std::string* why = nullptr);

// What is wrong with the socket's folder, given its status: absent when it is a folder of
// `self` that no other user can enter or change.
std::optional<std::string> folderProblem(bool isDirectory, uid_t owner, mode_t mode, uid_t self);
// lstat() of the folder, then folderProblem.
std::optional<std::string> checkFolder(const std::filesystem::path& folder);

// Whether the process at the other end of a connection runs as `self`. A peer whose credentials
// cannot be read is refused like another user.
bool peerAllowed(std::optional<uid_t> peer, uid_t self);
// The user of the peer of a connected Unix socket (SO_PEERCRED).
std::optional<uid_t> peerUid(int fd);

}  // namespace kestrovane::ctl
