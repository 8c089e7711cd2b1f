#include "ctl/ctl_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace kestrovane::ctl {

std::optional<SocketLocation> socketLocation(const std::optional<std::filesystem::path>& dataDir,
                                             const char* xdgRuntimeDir, const std::filesystem::path& fallbackFolder,
                                             std::string* why) {
    SocketLocation at;
    if (dataDir) {
        at.folder = std::filesystem::absolute(*dataDir).lexically_normal();
    } else if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/') {
        at.folder = std::filesystem::path(xdgRuntimeDir) / "kestrovane";
    } else {
        // A runtime folder is the right place (it goes with the session), but a service started
        // without one still gets a channel: the settings folder is private too.
        at.folder = fallbackFolder;
    }
    at.socket = at.folder / "ctl.sock";
    if (at.socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
        if (why) *why = at.socket.string() + " is too long for a Unix socket address";
        return std::nullopt;
    }
    return at;
}

std::optional<SocketLocation> socketLocationHere(const std::optional<std::filesystem::path>& dataDir,
                                                 std::string* why) {
    return socketLocation(dataDir, std::getenv("XDG_RUNTIME_DIR"), Paths::resolve(std::nullopt).configDir, why);
}

std::optional<std::string> folderProblem(bool isDirectory, uid_t owner, mode_t mode, uid_t self) {
    if (!isDirectory) return "is not a folder";
    if (owner != self) return "belongs to another user";
    if ((mode & 077) != 0) return "can be opened by other users (its mode should be 0700)";
    return std::nullopt;
}

std::optional<std::string> checkFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return "cannot be read";
    return folderProblem(S_ISDIR(st.st_mode), st.st_uid, st.st_mode, ::geteuid());
}

bool peerAllowed(std::optional<uid_t> peer, uid_t self) {
    return peer.has_value() && *peer == self;
}

std::optional<uid_t> peerUid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
    return cred.uid;
}

}  // namespace kestrovane::ctl
