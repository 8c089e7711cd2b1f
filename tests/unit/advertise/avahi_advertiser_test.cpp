/*
 * Tests how an AvahiAdvertiser announces a service over the system bus, in two groups. The first
 * needs no avahi-daemon: its scenarios run in child processes, point libdbus at a socket in a
 * temporary directory and report by exit code. The second publishes through a running daemon,
 * checks the result from outside with avahi-browse, and is skipped unless an environment variable
 * enables it. In both, the advertiser's observer writes into a ChangeLog on which the test waits;
 * where an older change could match, the test takes a mark before it acts.
 */
#include "advertise/avahi_advertiser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous upper bounds for waits on real daemons; they never make a test pass, only end a hung one.
constexpr auto kEventBound = 15s;

// Collects the advertiser's registration changes and lets the test wait for a particular one.
class ChangeLog {
public:
    // The callback captures this, so the log must stay alive and in place until the advertiser
    // holding the callback is gone. Declaring the log before the advertiser gives that order of
    // destruction.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& change) {
            std::lock_guard lock(mutex_);
            changes_.push_back(change);
            cv_.notify_all();
        };
    }

    // Passed to waitFor as from, the count makes the wait skip older changes: after three changes
    // the mark is 3, so indexes 0 to 2 are ignored.
    std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return changes_.size();
    }

    // True once a change at index >= from contains the text.
    bool waitFor(std::size_t from, const std::string& text, Clock::duration bound) {
        std::unique_lock lock(mutex_);
        // The predicate is also checked before the first sleep, so a change recorded before the
        // call counts. On timeout the result is the predicate's last value.
        return cv_.wait_for(lock, bound, [&] {
            for (std::size_t i = from; i < changes_.size(); ++i)
                if (changes_[i].find(text) != std::string::npos) return true;
            return false;
        });
    }

    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& c : changes_) out += "  [" + c + "]\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> changes_;
};

struct CommandResult {
    int status = -1;
    std::string out;
};

// Collects the command's standard output up to end of file, then reaps it with pclose. The status
// stays -1 if popen fails; otherwise it is a wait status, 0 only for a normal exit with code 0.
CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    r.status = ::pclose(pipe);
    return r;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // The optional keeps a variable that was set to an empty value apart from one that was not
        // set at all, so the second is removed again rather than left empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // The pointer is kept, not a copy, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A throwaway message bus on a socket of our own, with no service activation: nothing can start
// avahi-daemon on it, so it stands for a machine whose daemon is not running.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& socket) {
        const auto config = socket.parent_path() / "bus.conf";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before dbus-daemon reads it.
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        const auto r = run("dbus-daemon --config-file=" + config.string() + " --fork --print-pid");
        // With --fork the command returns while the bus runs on, and --print-pid puts its process
        // id on standard output. If there is no number to read, atoi gives 0, which running()
        // reports as not started.
        pid_ = std::atoi(r.out.c_str());
    }
    ~PrivateBus() {
        // The guard matters because kill with process id 0 would signal the test's whole process
        // group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

// ---- without avahi-daemon: these need nothing running on the machine ----

// libdbus reads the system bus address once per process, so each scenario with a bus of its own runs
// in a fresh process (a re-executed death-test child) and reports there by its exit code and stderr.
struct ScenarioFailure {
    std::string what;
};

// Throws rather than using a gtest assertion, because the parent process judges the child by its
// exit code.
void require(bool ok, const std::string& what, const ChangeLog& log) {
    if (!ok) throw ScenarioFailure{what + "; changes:\n" + log.all()};
}

template <typename Scenario>
void runInOwnProcess(Scenario scenario) {
    // The scenario's objects are destroyed before either exit, by normal return or by unwinding to
    // the handler. std::exit does not destroy local objects, so calling it inside the scenario
    // would leave a private bus running and the temporary directory behind.
    try {
        scenario();
    } catch (const ScenarioFailure& failure) {
        std::cerr << failure.what << std::endl;
        std::exit(1);
    }
    std::exit(0);
}

class AvahiAdvertiserWithoutDaemon : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for the child. The fast style would only
    // fork, and the child would inherit whatever libdbus had already cached in the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AvahiAdvertiserWithoutDaemon, WithoutABusItKeepsServingAndConnectsWhenTheBusAppears) {
    EXPECT_EXIT(runInOwnProcess([] {
                    test::TempDir dir;
                    const auto socket = dir / "bus";
                    // The address names a socket that does not exist yet, which is what makes the
                    // bus unavailable at first. It is set before the advertiser is built, so it is
                    // in place for the first connection attempt.
                    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
                    ChangeLog log;
                    AvahiAdvertiser advertiser;
                    advertiser.setObserver(log.sink());  // hears the state reached before it was set
                    require(log.waitFor(0, "system bus not available", kEventBound), "no bus not reported", log);
                    require(log.waitFor(0, "waiting for it", kEventBound), "not waiting for the bus", log);

                    // None of these may block or fail while nothing answers.
                    advertiser.publish({"kv-nobus", "_kestrovane._tcp", 49770, {{"v", "1"}, {"id", "X"}}});
                    advertiser.withdraw();
                    advertiser.publish({"kv-nobus", "_kestrovane._tcp", 49770, {{"v", "1"}, {"id", "X"}}});

                    // The bus socket appearing is what makes it try again; this bus has no avahi-daemon.
                    const auto mark = log.mark();
                    PrivateBus bus(socket);
                    require(bus.running(), "private bus did not start", log);
                    require(log.waitFor(mark, "daemon not running", kEventBound),
                            "no connection attempt after the bus appeared", log);
                    // Leaving scope destroys it while it still waits for the daemon.
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(AvahiAdvertiserWithoutDaemon, WithABusButNoDaemonItReportsAndDoesNotBlock) {
    EXPECT_EXIT(runInOwnProcess([] {
                    test::TempDir dir;
                    const auto socket = dir / "bus";
                    // Here the bus is up before the advertiser exists, so the daemon is the one
                    // thing missing.
                    PrivateBus bus(socket);
                    ChangeLog log;
                    require(bus.running(), "private bus did not start", log);
                    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string());
                    AvahiAdvertiser advertiser;
                    advertiser.setObserver(log.sink());
                    require(log.waitFor(0, "daemon not running", kEventBound), "missing daemon not reported", log);

                    advertiser.publish({"kv-nodaemon", "_kestrovane._tcp", 49770, {{"v", "1"}, {"id", "X"}}});
                    advertiser.withdraw();
                    require(log.waitFor(0, "withdrawn", kEventBound), "withdraw not reported", log);
                }),
                ::testing::ExitedWithCode(0), "");
}

// ---- with the avahi-daemon that scripts/services/avahi starts on loopback ----

bool daemonAvailable() {
    const char* flag = std::getenv("KESTROVANE_TEST_AVAHI");
    return flag != nullptr && std::string(flag) == "1";
}

struct Resolved {
    std::string interface;
    std::string host;
    std::string address;
    int port = 0;
    std::set<std::string> txt;
};

// avahi-browse writes names with DNS escapes: "\\032" for a space, "\\." for a dot.
std::string unescapeName(const std::string& in) {
    // A backslash with three digits is a decimal byte value; before another character it stands
    // for that character. In a\0322 the digits 032 give 32, a space, i moves past them and the 2
    // is copied, so the result is "a 2". A lone backslash at the end is kept.
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(in[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(in[i + 3]))) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 3)));
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out += in[++i];
        } else {
            out += in[i];
        }
    }
    return out;
}

// One pass of avahi-browse over the daemon's view of _kestrovane._tcp, resolved, in its parsable form:
// =;iface;proto;name;type;domain;host;address;port;"txt" "txt"
std::vector<std::pair<std::string, Resolved>> browse() {
    std::vector<std::pair<std::string, Resolved>> found;
    // With -t the command exits after listing the present entries instead of watching for more,
    // and timeout cuts it off after 10 seconds if it hangs.
    const auto r = run("timeout 10 avahi-browse -r -t -p -k _kestrovane._tcp 2>/dev/null");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("=;")) continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Only the first nine semicolons separate fields. What follows is the TXT part, kept whole
        // so that a semicolon inside it does not split it.
        for (int i = 0; i < 9; ++i) {
            const auto semicolon = line.find(';', start);
            if (semicolon == std::string::npos) break;
            fields.push_back(line.substr(start, semicolon - start));
            start = semicolon + 1;
        }
        if (fields.size() != 9) continue;
        Resolved res;
        res.interface = fields[1];
        res.host = fields[6];
        res.address = fields[7];
        res.port = std::atoi(fields[8].c_str());
        const std::string txt = line.substr(start);
        // Steps from one quoted string to the next. For "v=1" "id=X" the quotes at 0 and 4 give
        // v=1, the search resumes at 5 and finds the quote at 6, which opens id=X. An opening
        // quote without a partner ends the loop.
        for (std::size_t q = txt.find('"'); q != std::string::npos;) {
            const auto end = txt.find('"', q + 1);
            if (end == std::string::npos) break;
            res.txt.insert(txt.substr(q + 1, end - q - 1));
            q = txt.find('"', end + 1);
        }
        found.emplace_back(unescapeName(fields[3]), res);
    }
    return found;
}

std::optional<Resolved> resolveWithin(const std::string& name, Clock::duration bound) {
    // The deadline is checked between passes, so at least one browse runs and the last one may end
    // after the bound.
    const auto deadline = Clock::now() + bound;
    do {
        for (auto& [n, r] : browse())
            if (n == name) return r;
    } while (Clock::now() < deadline);
    return std::nullopt;
}

// The reverse of resolveWithin: it succeeds on the first pass that does not list the name, so the
// entry may linger for some passes without failing the test.
bool goneWithin(const std::string& name, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    do {
        bool seen = false;
        for (const auto& entry : browse()) seen = seen || entry.first == name;
        if (!seen) return true;
    } while (Clock::now() < deadline);
    return false;
}

// The process id and a random number make a clash with other runs on the same daemon unlikely, as
// in kv-publish-1234-56789.
std::string uniqueName(const std::string& stem) {
    std::random_device rd;
    return "kv-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
}

std::uint16_t uniquePort() {
    std::random_device rd;
    // Gives 20000 to 39999, so adding 1, as the replacement test does, still fits 16 bits.
    return static_cast<std::uint16_t>(20000 + rd() % 20000);
}

ServiceDescription describe(const std::string& name, std::uint16_t port, const std::string& id) {
    return {name, "_kestrovane._tcp", port, {{"v", "1"}, {"id", id}}};
}

class AvahiAdvertiserWithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemonAvailable()) {
            GTEST_SKIP() << "needs avahi-daemon on loopback: run `eval \"$(scripts/services/avahi start)\"` "
                            "(sets KESTROVANE_TEST_AVAHI=1)";
        }
    }
};

TEST_F(AvahiAdvertiserWithDaemon, PublishesNamePortAndExactTxtThenWithdraws) {
    const auto name = uniqueName("publish");
    const auto port = uniquePort();
    const std::string id = "0F8E6C1A-2B3D-4E5F-8091-A2B3C4D5E6F7";
    ChangeLog log;
    AvahiAdvertiser advertiser;
    advertiser.setObserver(log.sink());
    advertiser.publish(describe(name, port, id));
    ASSERT_TRUE(log.waitFor(0, "registered \"" + name + "\"", kEventBound)) << log.all();

    const auto found = resolveWithin(name, kEventBound);
    ASSERT_TRUE(found.has_value()) << "not visible to avahi-browse; changes:\n" << log.all();
    EXPECT_EQ(found->port, port);
    EXPECT_EQ(found->txt, (std::set<std::string>{"v=1", "id=" + id}));
    EXPECT_EQ(found->interface, "lo");
    EXPECT_EQ(found->address, "127.0.0.1");
    // The name browsers on the LAN reach the computer by, which the page and the socket answer to.
    EXPECT_EQ(advertiser.hostName(), found->host);
    EXPECT_FALSE(found->host.empty());

    const auto mark = log.mark();
    advertiser.withdraw();
    EXPECT_TRUE(log.waitFor(mark, "withdrawn", kEventBound)) << log.all();
    EXPECT_TRUE(goneWithin(name, kEventBound)) << name << " still advertised after withdraw";
}

TEST_F(AvahiAdvertiserWithDaemon, PublishReplacesAndDestructionWithdraws) {
    const auto name = uniqueName("replace");
    const auto port = uniquePort();
    // Declared outside the block so that it still exists when the advertiser's destructor runs.
    ChangeLog log;
    {
        AvahiAdvertiser advertiser;
        advertiser.setObserver(log.sink());
        advertiser.publish(describe(name, port, "FIRST"));
        ASSERT_TRUE(log.waitFor(0, "registered \"" + name + "\"", kEventBound)) << log.all();

        // Both registrations log the same text, so without a new mark the wait below would be
        // satisfied by the first one and browse could see the old port.
        const auto mark = log.mark();
        advertiser.publish(describe(name, static_cast<std::uint16_t>(port + 1), "SECOND"));
        ASSERT_TRUE(log.waitFor(mark, "registered \"" + name + "\"", kEventBound)) << log.all();
        const auto found = resolveWithin(name, kEventBound);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->port, port + 1);
        EXPECT_EQ(found->txt, (std::set<std::string>{"v=1", "id=SECOND"}));
    }
    EXPECT_TRUE(goneWithin(name, kEventBound)) << name << " still advertised after the advertiser ended";
}

TEST_F(AvahiAdvertiserWithDaemon, NameCollisionMovesToTheNextNameAndSaysSo) {
    const auto name = uniqueName("collide");
    ChangeLog firstLog;
    ChangeLog secondLog;
    AvahiAdvertiser first;
    AvahiAdvertiser second;
    first.setObserver(firstLog.sink());
    second.setObserver(secondLog.sink());
    first.publish(describe(name, uniquePort(), "ONE"));
    // Waiting here settles who owns the name, so the second advertiser is the one that meets the
    // collision.
    ASSERT_TRUE(firstLog.waitFor(0, "registered \"" + name + "\"", kEventBound)) << firstLog.all();

    second.publish(describe(name, uniquePort(), "TWO"));
    const std::string renamed = name + " #2";
    EXPECT_TRUE(secondLog.waitFor(0, "name collision, renamed to \"" + renamed + "\"", kEventBound)) << secondLog.all();
    EXPECT_TRUE(secondLog.waitFor(0, "registered \"" + renamed + "\"", kEventBound)) << secondLog.all();
    const auto found = resolveWithin(renamed, kEventBound);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->txt, (std::set<std::string>{"v=1", "id=TWO"}));
}

TEST_F(AvahiAdvertiserWithDaemon, PublishesAgainAfterTheDaemonRestarts) {
    const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/services/avahi";
    if (!std::filesystem::exists("/run/kestrovane-avahi/pid")) {
        GTEST_SKIP() << "the running avahi-daemon was not started by " << script << ", so this test may not restart it";
    }
    const auto name = uniqueName("restart");
    const auto port = uniquePort();
    ChangeLog log;
    AvahiAdvertiser advertiser;
    advertiser.setObserver(log.sink());
    advertiser.publish(describe(name, port, "RESTART"));
    ASSERT_TRUE(log.waitFor(0, "registered \"" + name + "\"", kEventBound)) << log.all();

    // Whatever happens below, leave a daemon running for the tests that follow.
    struct Restart {
        std::string script;
        // A failed ASSERT returns from the test early, and this destructor still runs then.
        ~Restart() { run(script + " start >/dev/null"); }
    } restartAnyway{script};

    // One mark, taken before the stop, serves both waits: the earlier registration has the same
    // text and must not count as the new one.
    const auto mark = log.mark();
    ASSERT_EQ(run(script + " stop").status, 0);
    EXPECT_TRUE(log.waitFor(mark, "daemon not running", kEventBound)) << log.all();
    ASSERT_EQ(run(script + " start >/dev/null").status, 0);
    // This bound is shorter than elsewhere and starts once the start script has returned, so
    // publishing again late counts as a failure.
    EXPECT_TRUE(log.waitFor(mark, "registered \"" + name + "\"", 5s)) << "not published again; changes:\n" << log.all();

    const auto found = resolveWithin(name, kEventBound);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->port, port);
    EXPECT_EQ(found->txt, (std::set<std::string>{"v=1", "id=RESTART"}));
}

}  // namespace
}  // namespace kestrovane
