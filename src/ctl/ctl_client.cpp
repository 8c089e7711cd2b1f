#include "ctl/ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <variant>

#include "ctl/ctl_args.h"
#include "ctl/ctl_format.h"
#include "ctl/ctl_socket.h"
#include "platform/language.h"
#include "protocol/error_texts.h"

namespace kestrovane::ctl {

namespace {

struct Stop {
    int status;
};

[[noreturn]] void fail(int status, const std::string& message) {
    std::cerr << "kestrovane ctl: " << message << std::endl;
    throw Stop{status};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits for the descriptor until the deadline; false when the time is up.
bool wait(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the read or write that follows reports it
    }
}

std::string exchange(const SocketLocation& at, const std::string& request, double timeout) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
    const std::string where = at.socket.string();
    const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail(Exit::local, std::string("no socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ECONNREFUSED) {
            fail(Exit::network, "no helper answers for this user (" + where + ": " + std::strerror(e) + ")");
        }
        fail(Exit::network, where + ": " + std::strerror(e));
    }
    // Talk only to a helper of this very user: a socket someone else put in our way gets nothing.
    if (!peerAllowed(peerUid(fd.get()), ::geteuid())) {
        fail(Exit::untrusted, where + " belongs to a process of another user; nothing was sent");
    }
    const std::string line = request + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        if (!wait(fd.get(), POLLOUT, deadline))
            fail(Exit::network, where + ": the helper did not take the request in time");
        const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(Exit::network, where + ": " + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        if (!wait(fd.get(), POLLIN, deadline))
            fail(Exit::network, where + ": no answer within " + std::to_string(timeout) + " s");
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(Exit::network, where + ": " + std::strerror(errno));
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > (16u << 20)) fail(Exit::untrusted, where + ": the answer is too long");
        if (answer.back() == '\n') break;
    }
    if (answer.empty()) fail(Exit::network, where + ": the helper closed the connection without an answer");
    return answer;
}

}  // namespace

int runCtl(const std::vector<std::string>& args) {
    const auto parsed = parseArguments(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        std::cerr << "kestrovane ctl: " << error->message << "\n\n" << usageText();
        return Exit::usage;
    }
    const auto& inv = std::get<Invocation>(parsed);
    if (inv.help) {
        std::cout << usageText();
        return Exit::ok;
    }
    try {
        std::string why;
        const auto at = socketLocationHere(inv.dataDir, &why);
        if (!at) fail(Exit::local, why);
        if (const auto problem = checkFolder(at->folder)) {
            // A missing folder means no helper made it: nothing runs for this user.
            if (::access(at->folder.c_str(), F_OK) != 0) {
                fail(Exit::network, "no helper answers for this user (" + at->folder.string() + " does not exist)");
            }
            fail(Exit::local, at->folder.string() + " " + *problem + "; not used");
        }
        const std::string text = exchange(*at, inv.request.dump(), inv.timeout);
        const auto answer = nlohmann::json::parse(text, nullptr, false);
        if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok")) {
            fail(Exit::untrusted, "the helper's answer cannot be read");
        }
        const bool ok = answer.value("ok", false);
        if (inv.json) {
            std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        } else {
            std::cout << formatAnswer(inv.request, answer) << std::flush;
        }
        // The helper's refusals are its phone texts: English readers get the English beside them.
        if (!ok) {
            std::cerr << "error: "
                      << ErrorText::shown(answer.value("message", std::string("refused")), languageFromEnvironment())
                      << std::endl;
        }
        return ok ? Exit::ok : Exit::refused;
    } catch (const Stop& stop) {
        return stop.status;
    }
}

}  // namespace kestrovane::ctl
