// A stand-in for /dev/i2c-N at the system-call level, loaded into the helper with LD_PRELOAD so
// that its whole Linux path (sysfs walk, device nodes, open, I2C_SLAVE, read, write, close) runs
// as on a real machine, without monitors.
//
// KV_I2C_STANDIN_DEV names a folder of regular files that stand for the device nodes (the helper
// is pointed at it as its /dev). Opening them goes through the real open(), so a missing file or
// a file mode this user may not open fails exactly as a missing or forbidden node would. What is
// behind each bus is written in the file itself, one setting a line:
//
//   edid PATH          a monitor answers this EDID at 0x50 (left out: nothing answers there)
//   sim PATH INDEX     monitor INDEX of a simulation file answers DDC/CI at 0x37 (left out:
//                      nothing answers there, as with DDC/CI switched off in the monitor's menu)
//
// Every write that is neither the one-byte EDID offset at 0x50 nor a DDC/CI message (0x51 first)
// at 0x37 is refused. The file KV_I2C_STANDIN_LOG, if given, gets a line for every node opened
// ("open PATH") and every refused write ("refused write to 0xNN: bytes"), so that a test can see
// which buses were touched and that nothing else was ever written; and for every DDC/CI transfer
// ("ddc PATH write|read T") and every VCP value the monitor took ("vcp PATH CODE VALUE T"), T being
// CLOCK_MONOTONIC in seconds, so that a test can count the traffic and tell when it came.
//
// A file panel-i2c-N beside the nodes, when it appears, holds changes made at that bus's monitor
// itself, "CODE VALUE" a line (its buttons, or the reset some monitors do in standby). They are
// taken in, and the file removed, at the next DDC/CI transfer on the bus: the first moment anyone
// on the bus could notice them.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulated_monitor.h"
#include "sim/simulation_file.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kestrovane::SimulatedMonitor;

// What sits on one bus; kept by path for the life of the process, so that values written over
// one opening are still there at the next refresh's opening.
struct Bus {
    std::vector<std::uint8_t> edid;
    std::unique_ptr<SimulatedMonitor> monitor;
    std::mutex mutex;  // one transfer at a time, like the kernel's bus lock
};

struct OpenNode {
    std::shared_ptr<Bus> bus;
    unsigned long chip = 0;
    std::size_t edidOffset = 0;
    std::string path;
};

template <typename F>
F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* symbol = dlsym(RTLD_NEXT, name);
    F f;
    std::memcpy(&f, &symbol, sizeof f);
    return f;
}

struct State {
    std::mutex mutex;
    std::string devRoot;
    std::string logPath;
    std::map<std::string, std::shared_ptr<Bus>> buses;
    std::map<int, OpenNode> open;
};

// Which descriptors are nodes of ours, readable without a lock. Every read, write, ioctl and close
// of the process comes through here, on every thread, and so does a signal handler's: Asio's, for
// one, writes the signal's number to a pipe from whatever thread the signal lands on, maybe one
// that is inside this library holding the state's lock. Calls on other descriptors therefore pass
// straight through, touching neither the lock nor the maps. Descriptors past the table (a helper
// with thousands of connections) take the lock whenever any node is open beyond it.
constexpr int kFlaggedDescriptors = 1 << 16;
std::atomic<bool> flagged[kFlaggedDescriptors];
std::atomic<int> openBeyond{0};

bool mayBeNode(int fd) {
    if (fd < 0) return false;
    if (fd < kFlaggedDescriptors) return flagged[fd].load(std::memory_order_acquire);
    return openBeyond.load(std::memory_order_acquire) > 0;
}

void flag(int fd, bool on) {
    if (fd < kFlaggedDescriptors) {
        flagged[fd].store(on, std::memory_order_release);
    } else {
        openBeyond.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
    }
}

State& state() {
    static State* s = [] {
        auto* created = new State;  // never destroyed: calls may come during exit
        if (const char* dev = std::getenv("KV_I2C_STANDIN_DEV")) created->devRoot = dev;
        if (const char* log = std::getenv("KV_I2C_STANDIN_LOG")) created->logPath = log;
        while (created->devRoot.size() > 1 && created->devRoot.back() == '/') created->devRoot.pop_back();
        return created;
    }();
    return *s;
}

bool isStandInPath(const char* path) {
    const std::string& root = state().devRoot;
    if (root.empty() || path == nullptr) return false;
    const std::string p(path);
    return p.size() > root.size() + 1 && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/' &&
           p.compare(root.size() + 1, 4, "i2c-") == 0;
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the description through the descriptor just opened, so that it is this user's view.
std::shared_ptr<Bus> loadBus(int fd) {
    std::string text;
    char chunk[512];
    static const auto realPread = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    for (off_t at = 0;;) {
        const ssize_t got = realPread(fd, chunk, sizeof chunk, at);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    auto bus = std::make_shared<Bus>();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, path;
        words >> key >> path;
        if (key == "edid") bus->edid = fileBytes(path);
        if (key == "sim") {
            std::size_t index = 0;
            words >> index;
            try {
                auto monitors = kestrovane::loadSimulationFile(path);
                if (index < monitors.size()) bus->monitor = std::make_unique<SimulatedMonitor>(monitors[index]);
            } catch (...) {
                std::fprintf(stderr, "i2c stand-in: cannot read %s\n", path.c_str());
            }
        }
    }
    return bus;
}

void logLine(const std::string& what);

void track(int fd, const char* path) {
    if (fd < 0 || !isStandInPath(path)) return;
    logLine(std::string("open ") + path);
    State& s = state();
    std::shared_ptr<Bus> bus;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.buses.find(path); it != s.buses.end()) bus = it->second;
    }
    // Loading opens and closes files, which come back through this library: never under the lock.
    if (!bus) bus = loadBus(fd);
    std::lock_guard lock(s.mutex);
    auto& slot = s.buses[path];
    if (!slot) slot = bus;
    const bool added = s.open.insert_or_assign(fd, OpenNode{slot, 0, 0, path}).second;
    if (added) flag(fd, true);
}

void logLine(const std::string& what) {
    const std::string& path = state().logPath;
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << what << '\n';
}

// The node behind fd, or null when fd is none of ours.
OpenNode* node(int fd) {
    if (!mayBeNode(fd)) return nullptr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(fd);
    return it == s.open.end() ? nullptr : &it->second;
}

std::string now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(t.tv_sec), t.tv_nsec / 1000);
    return text;
}

// Takes in what panel-i2c-N says was changed at the monitor. Called with the bus locked.
void takeFrontPanel(const OpenNode& n) {
    const auto slash = n.path.rfind('/');
    const std::string panel = n.path.substr(0, slash + 1) + "panel-" + n.path.substr(slash + 1);
    std::ifstream in(panel);
    if (!in) return;
    for (int code = 0, value = 0; in >> code >> value;) n.bus->monitor->changeAtMonitor(code, value);
    in.close();
    std::remove(panel.c_str());
}

// One DDC/CI transfer in the log, and the VCP values it made the monitor take.
void logTransfer(const OpenNode& n, const char* direction, std::size_t vcpWritesBefore) {
    const std::string at = now();
    logLine("ddc " + n.path + " " + direction + " " + at);
    const auto writes = n.bus->monitor->stats().vcpWrites;
    for (std::size_t i = vcpWritesBefore; i < writes.size(); ++i) {
        logLine("vcp " + n.path + " " + std::to_string(writes[i].code) + " " + std::to_string(writes[i].value) + " " +
                at);
    }
}

ssize_t busWrite(OpenNode& n, const void* data, size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard lock(n.bus->mutex);
    if (n.chip == 0x50 && count == 1) {
        if (n.bus->edid.empty()) return errno = ENXIO, -1;  // no acknowledgement
        n.edidOffset = bytes[0];
        return 1;
    }
    if (n.chip == 0x37 && count >= 1 && bytes[0] == 0x51) {
        if (!n.bus->monitor) return errno = ENXIO, -1;
        takeFrontPanel(n);
        const std::size_t before = n.bus->monitor->stats().vcpWrites.size();
        const int status = n.bus->monitor->write(0x37, 0x51, bytes + 1, static_cast<std::uint32_t>(count - 1));
        logTransfer(n, "write", before);
        if (status != 0) return errno = EREMOTEIO, -1;
        return static_cast<ssize_t>(count);
    }
    char head[64];
    std::snprintf(head, sizeof head, "refused write to 0x%02lx:", n.chip);
    std::string what = head;
    for (size_t i = 0; i < count; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02x", bytes[i]);
        what += b;
    }
    logLine(what);
    return errno = EIO, -1;
}

ssize_t busRead(OpenNode& n, void* data, size_t count) {
    auto* out = static_cast<std::uint8_t*>(data);
    std::lock_guard lock(n.bus->mutex);
    if (n.chip == 0x50) {
        if (n.bus->edid.empty()) return errno = ENXIO, -1;
        // The EEPROM's address counter wraps at 256 bytes.
        for (size_t i = 0; i < count; ++i) {
            const std::size_t at = (n.edidOffset + i) % 256;
            out[i] = at < n.bus->edid.size() ? n.bus->edid[at] : 0xFF;
        }
        n.edidOffset = (n.edidOffset + count) % 256;
        return static_cast<ssize_t>(count);
    }
    if (n.chip == 0x37 && n.bus->monitor) {
        takeFrontPanel(n);
        const std::size_t before = n.bus->monitor->stats().vcpWrites.size();
        const int status = n.bus->monitor->read(0x37, 0x51, out, static_cast<std::uint32_t>(count));
        logTransfer(n, "read", before);
        if (status != 0) return errno = EREMOTEIO, -1;
        return static_cast<ssize_t>(count);
    }
    return errno = ENXIO, -1;
}

}  // namespace

KV_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    static const auto realOpen = real<int (*)(const char*, int, ...)>("open");
    const int fd = realOpen(path, flags, mode);
    track(fd, path);
    return fd;
}

KV_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    static const auto realOpen = real<int (*)(const char*, int, ...)>("open64");
    const int fd = realOpen(path, flags, mode);
    track(fd, path);
    return fd;
}

KV_EXPORT int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    static const auto realOpenat = real<int (*)(int, const char*, int, ...)>("openat");
    const int fd = realOpenat(dir, path, flags, mode);
    if (path[0] == '/') track(fd, path);
    return fd;
}

KV_EXPORT int __open_2(const char* path, int flags) {
    static const auto realOpen = real<int (*)(const char*, int, ...)>("open");
    const int fd = realOpen(path, flags);
    track(fd, path);
    return fd;
}

KV_EXPORT int close(int fd) {
    if (mayBeNode(fd)) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Unflagged before the descriptor is free: whoever gets the number next is no node.
        if (s.open.erase(fd) > 0) flag(fd, false);
    }
    static const auto realClose = real<int (*)(int)>("close");
    return realClose(fd);
}

KV_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (OpenNode* n = node(fd)) {
        if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
            const auto chip = reinterpret_cast<unsigned long>(argument);
            if (chip > 0x7F) return errno = EINVAL, -1;
            std::lock_guard lock(n->bus->mutex);
            n->chip = chip;
            return 0;
        }
        return errno = ENOTTY, -1;
    }
    static const auto realIoctl = real<int (*)(int, unsigned long, ...)>("ioctl");
    return realIoctl(fd, request, argument);
}

KV_EXPORT ssize_t read(int fd, void* data, size_t count) {
    if (OpenNode* n = node(fd)) return busRead(*n, data, count);
    static const auto realRead = real<ssize_t (*)(int, void*, size_t)>("read");
    return realRead(fd, data, count);
}

KV_EXPORT ssize_t write(int fd, const void* data, size_t count) {
    if (OpenNode* n = node(fd)) return busWrite(*n, data, count);
    static const auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    return realWrite(fd, data, count);
}
