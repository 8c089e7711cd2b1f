// bench_load: drives a real helper from outside over loopback.
//
//   bench_load [--helper PATH] [--simulate FILE] [--phones N] [--rounds N] [--requests N]
//              [--window N] [--deadline SECONDS] [--stores file,keyring]
//       pairs N phones (50), then measures signed "state" round trips against WebSocket ping round
//       trips on one connection, interleaved, and the throughput of signed "state" requests with
//       1, 10 and N phones. With --stores it does so once per key store, one helper after the
//       other: "file" (--data-dir, keys in a file) and "keyring" (no --data-dir: keys in the
//       session's Secret Service, as on a desktop; run it under scripts/services/with-keyring).
//   bench_load --idle [--helper PATH] [--simulate FILE] [--starts N] [--idle-seconds N]
//       start-up time to the ready line (median of N starts), resident memory after start-up,
//       after 1,000 and after 10,000 requests, and context switches of all threads while idle.
//
// Prints a table on stdout and one JSON line starting with "{" at the end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/helper_process.h"
#include "load/load_client.h"

using namespace kestrovane::load;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

#ifndef KV_LOAD_DEFAULT_HELPER
// Used only when the build does not define a path. A path set by the build lets the program run
// without --helper.
#define KV_LOAD_DEFAULT_HELPER ""
#endif
#ifndef KV_LOAD_DEFAULT_SIMULATE
// Optional, unlike the helper: parse accepts an empty path here and checks only that a given file
// exists.
#define KV_LOAD_DEFAULT_SIMULATE ""
#endif

// The defaults hold for each option not given. Both modes use helper, simulate and
// deadlineSeconds; starts and idleSeconds matter only to runIdle, and the remaining measuring
// options only to runLoad.
struct Settings {
    bool idle = false;
    fs::path helper = KV_LOAD_DEFAULT_HELPER;
    fs::path simulate = KV_LOAD_DEFAULT_SIMULATE;
    std::size_t phones = 50;
    std::size_t rounds = 2000;
    std::uint64_t requests = 20000;
    // Requests each phone keeps in flight. With 1, a phone waits for each answer before it sends
    // again.
    std::size_t window = 1;
    int deadlineSeconds = 240;
    int starts = 9;
    int idleSeconds = 10;
    std::vector<std::string> stores{"file"};
};

// Leaves with status 2, which sets a wrong command line apart from the 1 that a failed measurement
// gives.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "bench_load: " << problem
              << "\nusage: bench_load [--idle] [--helper PATH] [--simulate FILE] [--phones N] [--rounds N]"
                 " [--requests N] [--window N] [--deadline SECONDS] [--starts N] [--idle-seconds N]\n";
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop in parse does not take it for an option of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        auto number = [&]() -> unsigned long long {
            const std::string v = value();
            char* end = nullptr;
            // end is left at the first character that is not part of the number: "12x" stops at
            // the x and is refused. Zero is refused as well, which matters because later code
            // divides by the number of phones and reads the smallest of the start times.
            const auto n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n == 0) usage(a + " needs a positive number");
            return n;
        };
        if (a == "--stores") {
            // Drops the default, so the list holds just what was asked for; a second --stores
            // replaces the first. Order and repeats are kept, so "file,file" measures the file
            // store twice.
            s.stores.clear();
            std::stringstream list(value());
            for (std::string store; std::getline(list, store, ',');) {
                if (store != "file" && store != "keyring") usage("--stores takes file and keyring");
                s.stores.push_back(store);
            }
            // Reached with an empty value, from which getline takes no item. An empty item between
            // two commas is already refused inside the loop.
            if (s.stores.empty()) usage("--stores needs a store");
        } else if (a == "--idle")
            s.idle = true;
        else if (a == "--helper")
            s.helper = value();
        else if (a == "--simulate")
            s.simulate = value();
        else if (a == "--phones")
            s.phones = number();
        else if (a == "--rounds")
            s.rounds = number();
        else if (a == "--requests")
            s.requests = number();
        else if (a == "--window")
            s.window = number();
        else if (a == "--deadline")
            s.deadlineSeconds = static_cast<int>(number());
        else if (a == "--starts")
            s.starts = static_cast<int>(number());
        else if (a == "--idle-seconds")
            s.idleSeconds = static_cast<int>(number());
        else
            usage("unknown option " + a);
    }
    // Checked after all options are read, so their order on the command line does not matter.
    if (s.helper.empty() || !fs::exists(s.helper)) usage("no helper executable (give --helper)");
    if (!s.simulate.empty() && !fs::exists(s.simulate)) usage("no simulation file " + s.simulate.string());
    return s;
}

// runIdle leaves the store at its default and so measures with the file store.
HelperProcess::Options helperOptions(const Settings& s, const std::string& store = "file") {
    HelperProcess::Options o;
    o.binary = s.helper;
    o.simulate = s.simulate;
    // Any name but "keyring" means the file store here; parse has already limited the names to
    // these two.
    o.desktopKeyring = store == "keyring";
    return o;
}

// Answers the helper's terminal prompt for exactly the code the phone computed.
std::function<void(const std::string&)> approver(HelperProcess& helper, std::size_t& mark) {
    // Holds references to the helper and to the caller's mark, so both must outlive the returned
    // function. PhoneFleet::pair calls it with the code it computed from the two public keys.
    return [&helper, &mark](const std::string& code) {
        // The prompt shows the code in two groups: "123456" is looked for as "123 456".
        const std::string shown = code.substr(0, 3) + " " + code.substr(3);
        const auto line = helper.waitFor(
            [&](const std::string& l) { return l.rfind("pair: ", 0) == 0 && l.find(shown) != std::string::npos; }, mark,
            std::chrono::seconds(10));
        if (!line) throw std::runtime_error("no pairing prompt with the code " + shown + ":\n" + helper.output());
        // Moves the mark on for the next phone. All phones of one pairAll share it, so the search
        // for the next prompt starts from here.
        mark = helper.mark();
        // The helper takes an answer only once its prompt has stood a second, as a person reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        helper.answer("y");
    };
}

// Pairs the phones one after another, so only one prompt at a time waits for an answer. The pause
// in approver alone costs 1.2 seconds per phone: 50 phones take at least 60 of the default 240
// seconds.
void pairAll(PhoneFleet& fleet, HelperProcess& helper, Deadline deadline) {
    std::size_t mark = helper.mark();
    const auto approve = approver(helper, mark);
    for (std::size_t i = 0; i < fleet.size(); ++i) fleet.pair(i, approve, deadline);
}

// Formats with a fixed number of decimals, for the table and the JSON line alike: 3.14159 with 2
// digits gives "3.14".
std::string fixed(double v, int digits = 1) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
    return buffer;
}

// Measures one key store with a helper of its own. Returns 0 for a complete run and 1 for an
// incomplete one; failures in start, connection, pairing or round trips leave as exceptions before
// anything is printed.
int runLoad(const Settings& s, const std::string& store) {
    // One deadline covers connecting, pairing, round trips and all throughput runs, so a slow
    // early step leaves less time for the later ones. Each store gets a new one.
    const auto deadline = Clock::now() + std::chrono::seconds(s.deadlineSeconds);
    HelperProcess helper(helperOptions(s, store));
    helper.start();
    // A keyring run that quietly fell back to the file store would measure the wrong thing.
    const std::string expected = store == "keyring" ? "keys: Secret Service" : "keys: file";
    // Searches from mark 0, since the line may have been printed before this call. It is checked
    // before any phone connects, so a wrong store costs no measuring time.
    if (!helper.waitFor([&](const std::string& l) { return l.rfind(expected, 0) == 0; }, 0, std::chrono::seconds(1))) {
        throw std::runtime_error("the helper does not keep its keys in the " + store + " store:\n" + helper.output());
    }
    PhoneFleet fleet("127.0.0.1", helper.port());
    fleet.connect(s.phones, deadline);
    pairAll(fleet, helper, deadline);

    // Warm-up: the start-up refresh of the monitors finishes before the first state report.
    fleet.throughput(1, 1, 200, deadline);
    // Uses phone 0 while the other phones stay connected but send nothing. A wrong answer throws
    // here, whereas the throughput runs below only count it.
    const RoundTrips rt = fleet.roundTrips(0, s.rounds, deadline);
    const double stateP50 = percentile(rt.signedState, 50);
    const double stateP99 = percentile(rt.signedState, 99);
    const double pingP50 = percentile(rt.ping, 50);
    const double pingP99 = percentile(rt.ping, 99);
    const double unknownP50 = percentile(rt.unknownType, 50);
    const double unknownP99 = percentile(rt.unknownType, 99);

    std::vector<std::size_t> counts{1, 10, s.phones};
    // Drops the sizes the fleet cannot fill: with 5 phones, 1, 10, 5 becomes 1, 5. The order of
    // the rest is kept.
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](std::size_t n) { return n > s.phones; }),
                 counts.end());
    // Repeats are neighbours by now, which std::unique needs: 10 phones give 1, 10, 10 and then 1,
    // 10, while a single phone gives 1, 1 and then 1.
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    std::vector<Throughput> runs;
    // The requests are a total shared by the n phones, not a number for each. Once the deadline
    // has passed, the remaining runs still return, with fewer answers than requests.
    for (const std::size_t n : counts) runs.push_back(fleet.throughput(n, s.window, s.requests, deadline));

    // Uses a new limit of 5 seconds, because the shared deadline may already have passed.
    fleet.close(Clock::now() + std::chrono::seconds(5));
    // Must be read before stop, which ends the helper; afterwards it could not tell whether the
    // helper had survived the load.
    const bool alive = helper.running();
    const int status = helper.stop();

    std::cout << "key store: " << store << "\n"
              << "round trips on one connection, " << s.rounds << " of each, interleaved (microseconds)\n"
              << "  kind            p50       p99\n"
              << "  signed state  " << fixed(stateP50) << "    " << fixed(stateP99) << "\n"
              << "  ws ping       " << fixed(pingP50) << "    " << fixed(pingP99) << "\n"
              << "  unknown type  " << fixed(unknownP50) << "    " << fixed(unknownP99) << "\n"
              << "  ratio p50 state/ping: " << fixed(stateP50 / pingP50, 2) << " (goal <= 3)\n"
              << "  ratio p50 state/unknown type: " << fixed(stateP50 / unknownP50, 2) << " (goal <= 2)\n"
              << "throughput of signed state requests (window " << s.window << " per phone)\n"
              << "  phones   answered  wrong   seconds   requests/s\n";
    // One row per fleet size. The rate counts only correct answers, so wrong ones lower it.
    for (const auto& r : runs) {
        std::cout << "  " << r.phones << "\t   " << r.answered << "\t     " << r.wrong << "\t     "
                  << fixed(r.seconds, 2) << "\t" << fixed(r.perSecond(), 0) << "\n";
    }
    std::cout << "helper " << (alive ? "was running" : "had ended") << " at the end; exit status " << status << "\n";

    // Built up in memory and written in one go, so that the result stands on a single line at the
    // end of the output.
    std::ostringstream json;
    json << "{\"bench\":\"load\",\"store\":\"" << store << "\",\"phones\":" << s.phones << ",\"rounds\":" << s.rounds
         << ",\"state_p50_us\":" << fixed(stateP50) << ",\"state_p99_us\":" << fixed(stateP99)
         << ",\"ping_p50_us\":" << fixed(pingP50) << ",\"ping_p99_us\":" << fixed(pingP99)
         << ",\"unknown_p50_us\":" << fixed(unknownP50) << ",\"unknown_p99_us\":" << fixed(unknownP99)
         << ",\"state_over_ping_p50\":" << fixed(stateP50 / pingP50, 2)
         << ",\"state_over_unknown_p50\":" << fixed(stateP50 / unknownP50, 2) << ",\"window\":" << s.window
         << ",\"throughput\":[";
    // The comma goes before each entry but the first, so none is left over at the end of the
    // array.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        json << (i ? "," : "") << "{\"phones\":" << runs[i].phones << ",\"answered\":" << runs[i].answered
             << ",\"wrong\":" << runs[i].wrong << ",\"seconds\":" << fixed(runs[i].seconds, 3)
             << ",\"per_second\":" << fixed(runs[i].perSecond(), 0) << "}";
    }
    json << "],\"helper_exit\":" << status << "}";
    std::cout << json.str() << std::endl;
    // Success needs a helper that lived through the load and ended with status 0, and runs in
    // which each request was answered correctly. The ratio goals in the table are printed only and
    // do not change the result.
    bool complete = alive && status == 0;
    for (const auto& r : runs) complete = complete && r.wrong == 0 && r.answered == s.requests;
    return complete ? 0 : 1;
}

// Measures start-up time on helpers that are started and stopped again, then memory and context
// switches on one more helper that stays up. The memory samples follow the request count, so the
// order of the steps below is part of the measurement.
int runIdle(const Settings& s) {
    const auto deadline = Clock::now() + std::chrono::seconds(s.deadlineSeconds);
    std::vector<double> startMillis;
    // Each helper is stopped before the next one starts, so they do not compete with each other.
    for (int i = 0; i < s.starts; ++i) {
        HelperProcess h(helperOptions(s));
        h.start();
        startMillis.push_back(std::chrono::duration<double, std::milli>(h.startToReady()).count());
        h.stop();
    }

    HelperProcess helper(helperOptions(s));
    helper.start();
    // Taken before a phone connects, so it shows the helper without connection, pairing or
    // requests.
    const auto atReady = sampleProcess(helper.pid());
    PhoneFleet fleet("127.0.0.1", helper.port());
    fleet.connect(1, deadline);
    pairAll(fleet, helper, deadline);
    // The first answer waits for the start-up refresh of the monitors.
    fleet.throughput(1, 1, 1, deadline);
    // Taken after the first answer, so it includes the connection, the pairing and the start-up
    // refresh.
    const auto started = sampleProcess(helper.pid());
    // Together with the single request above this makes 1,000.
    const Throughput first = fleet.throughput(1, 1, 999, deadline);
    const auto after1k = sampleProcess(helper.pid());
    // Brings the total to 10,000. Growth between this sample and the one before it comes from
    // 9,000 further requests on the same connection.
    const Throughput rest = fleet.throughput(1, 1, 9000, deadline);
    const auto after10k = sampleProcess(helper.pid());

    // Let anything the requests left behind finish, then count switches over the idle window with
    // the phone still connected but silent.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The switch counters keep adding up, so a sample at each end of the idle window is needed.
    // The phone's handlers do not run during the sleep, so the phone sends nothing.
    const auto idleFrom = sampleProcess(helper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(s.idleSeconds));
    const auto idleTo = sampleProcess(helper.pid());
    // A thread that wakes, finds nothing and blocks again adds a voluntary switch. Polling ten
    // times a second would add about 100 over the default 10 seconds.
    const std::uint64_t voluntary = idleTo.voluntarySwitches - idleFrom.voluntarySwitches;
    const std::uint64_t involuntary = idleTo.involuntarySwitches - idleFrom.involuntarySwitches;

    fleet.close(Clock::now() + std::chrono::seconds(5));
    const int status = helper.stop();

    // By nearest rank, 9 starts give the fifth smallest time. With 10 starts it is also the fifth,
    // the lower of the two middle ones, not their average.
    const double startMedian = percentile(startMillis, 50);
    // The samples are in KiB: 12288 becomes 12.0 in the table. The JSON line keeps the KiB values.
    auto mib = [](std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
    std::cout << "start to \"listener: ready\" over " << s.starts << " starts (ms): median " << fixed(startMedian, 1)
              << ", min " << fixed(*std::min_element(startMillis.begin(), startMillis.end()), 1) << ", max "
              << fixed(*std::max_element(startMillis.begin(), startMillis.end()), 1) << " (goal < 100)\n"
              << "resident memory (MiB, goal <= 12)\n"
              << "  at the ready line            " << fixed(mib(atReady.rssKiB), 2) << "\n"
              << "  after start-up, 1 phone      " << fixed(mib(started.rssKiB), 2) << "\n"
              << "  after 1,000 requests         " << fixed(mib(after1k.rssKiB), 2) << "\n"
              << "  after 10,000 requests        " << fixed(mib(after10k.rssKiB), 2) << "\n"
              << "threads: " << idleTo.threads << "\n"
              << "context switches over " << s.idleSeconds << " idle seconds, all threads: " << voluntary
              << " voluntary, " << involuntary << " involuntary (goal 0 from polling)\n"
              << "requests answered: " << first.answered + rest.answered << " of 9999, wrong "
              << first.wrong + rest.wrong << "; helper exit status " << status << "\n";
    std::cout << "{\"bench\":\"idle\",\"starts\":" << s.starts
              << ",\"start_to_ready_ms_median\":" << fixed(startMedian, 2) << ",\"rss_kib_ready\":" << atReady.rssKiB
              << ",\"rss_kib_started\":" << started.rssKiB << ",\"rss_kib_after_1000\":" << after1k.rssKiB
              << ",\"rss_kib_after_10000\":" << after10k.rssKiB << ",\"threads\":" << idleTo.threads
              << ",\"idle_seconds\":" << s.idleSeconds << ",\"idle_voluntary_switches\":" << voluntary
              << ",\"idle_involuntary_switches\":" << involuntary << ",\"helper_exit\":" << status << "}" << std::endl;
    // Depends only on the helper's exit status and on wrong answers. The goals for start-up time,
    // memory and switches are there for the reader to judge.
    return (status == 0 && first.wrong + rest.wrong == 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    try {
        // Idle mode comes first and ignores the list of stores.
        if (settings.idle) return runIdle(settings);
        int status = 0;
        // Keeps the worst status, so a store that ends incomplete does not stop the next one from
        // being measured and the program still returns 1. An exception does end the loop, and
        // stores after it are not run.
        for (const auto& store : settings.stores) status = std::max(status, runLoad(settings, store));
        return status;
    } catch (const std::exception& e) {
        // Goes to stderr, so stdout carries only the tables and JSON lines.
        std::cerr << "bench_load: " << e.what() << "\n";
        return 1;
    }
}
