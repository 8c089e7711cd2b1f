#include "load/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace kestrovane::load {

namespace fs = std::filesystem;

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The child inherits the soft limit; raise ours for the spawn and put it back afterwards so the
// driver itself keeps its usual limit.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(std::uint64_t wanted) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit raised = saved_;
        raised.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(wanted), saved_.rlim_max);
        active_ = raised.rlim_cur > saved_.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    ~OpenFilesLimit() {
        if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    OpenFilesLimit(const OpenFilesLimit&) = delete;
    OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

private:
    rlimit saved_{};
    bool active_ = false;
};

std::uint64_t statusNumber(const std::string& text, const std::string& key) {
    const auto at = text.find("\n" + key + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// /proc files report a size of 0, so read until the end rather than by size.
std::string readAll(const fs::path& file) {
    std::string text;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

}  // namespace

HelperProcess::HelperProcess(Options options) : options_(std::move(options)) {}

HelperProcess::~HelperProcess() {
    stop();
    if (ownDir_) {
        std::error_code ec;
        fs::remove_all(options_.dataDir, ec);
    }
}

void HelperProcess::start(std::chrono::milliseconds timeout) {
    if (options_.dataDir.empty()) {
        std::string templ = (fs::temp_directory_path() / "kestrovane-load-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw systemError("mkdtemp");
        options_.dataDir = templ;
        ownDir_ = true;
    }
    std::vector<std::string> args{options_.binary.string(), "--headless", "--port", "0"};
    if (!options_.desktopKeyring) {
        args.push_back("--data-dir");
        args.push_back(options_.dataDir.string());
    }
    if (!options_.simulate.empty()) {
        args.push_back("--simulate");
        args.push_back(options_.simulate.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Keep the helper away from the desktop configuration of whoever runs the benchmark.
    const std::string xdg = "XDG_CONFIG_HOME=" + (options_.dataDir / "xdg-config").string();
    const std::string xdgData = "XDG_DATA_HOME=" + (options_.dataDir / "xdg-data").string();
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) {
            envText.emplace_back(*e);
        }
    }
    envText.push_back(xdg);
    envText.push_back(xdgData);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw systemError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    {
        lines_.clear();
        lineTimes_.clear();
        eof_ = false;
    }
    int rc = 0;
    {
        OpenFilesLimit limit(options_.openFiles);
        spawnedAt_ = std::chrono::steady_clock::now();
        rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        pid_ = -1;
        errno = rc;
        throw systemError("spawning " + args[0]);
    }
    stdinFd_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });

    static const std::regex ready(R"(listener: ready, port (\d+)\s*$)");
    const std::size_t from = 0;
    const auto line = waitFor([](const std::string& l) { return std::regex_search(l, ready); }, from, timeout);
    if (!line) {
        const std::string seen = output();
        stop();
        throw std::runtime_error("the helper did not report a ready listener; its output:\n" + seen);
    }
    std::smatch m;
    std::regex_search(*line, m, ready);
    port_ = static_cast<std::uint16_t>(std::stoul(m[1].str()));
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i] == *line) {
            readyAt_ = lineTimes_[i];
            break;
        }
    }
}

void HelperProcess::readLoop(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto now = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, nl));
            lineTimes_.push_back(now);
            pending.erase(0, nl + 1);
        }
        // A prompt may wait for its answer on an unfinished line; it counts once it is there.
        if (!pending.empty() && pending.find("pair: ") == 0) {
            lines_.push_back(pending);
            lineTimes_.push_back(now);
            pending.clear();
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
        lines_.push_back(pending);
        lineTimes_.push_back(std::chrono::steady_clock::now());
    }
    eof_ = true;
    changed_.notify_all();
}

std::size_t HelperProcess::mark() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::optional<std::string> HelperProcess::waitFor(const std::function<bool(const std::string&)>& match,
                                                  std::size_t after, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t next = after;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (match(lines_[next])) return lines_[next];
        }
        if (eof_) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
            return std::nullopt;
        }
    }
}

void HelperProcess::answer(const std::string& line) {
    const std::string text = line + "\n";
    if (stdinFd_ < 0 || write(stdinFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw systemError("answering the helper");
    }
}

std::string HelperProcess::output() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
}

bool HelperProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
}

int HelperProcess::stop() {
    if (pid_ <= 0) return 0;
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            done = waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (done <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    sample.rssKiB = statusNumber(readAll(dir / "status"), "VmRSS");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
        const std::string text = readAll(task.path() / "status");
        if (text.empty()) continue;
        sample.voluntarySwitches += statusNumber(text, "voluntary_ctxt_switches");
        sample.involuntarySwitches += statusNumber(text, "nonvoluntary_ctxt_switches");
        ++sample.threads;
    }
    return sample;
}

}  // namespace kestrovane::load
