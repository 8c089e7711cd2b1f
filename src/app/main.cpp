#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "advertise/avahi_advertiser.h"
#include "app/options.h"
#include "platform/asio_queue.h"
#include "platform/computer_name.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/server.h"

using namespace kestrovane;

namespace {

// Until paired phones are stored, the service still needs a stable identifier in its TXT record.
std::string placeholderMacId(Defaults& defaults) {
    if (auto id = defaults.string("macId")) return *id;
    return "00000000-0000-0000-0000-000000000000";
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "kestrovane: %s\n\n%s", parsed.error.c_str(), usageText().c_str());
        return 2;
    }
    const AppOptions& options = *parsed.options;
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kestrovane %s\n", KESTROVANE_VERSION);
        return 0;
    }
    if (!options.headless) {
        say("kestrovane: this build has no tray interface; running as with --headless");
    }

    const Paths paths = Paths::resolve(options.dataDir);
    Defaults defaults(paths.defaultsFile());

    AsioQueue mainQueue("main", AsioQueue::Mode::CallerRuns);
    AvahiAdvertiser advertiser;

    Server::Options serverOptions;
    if (options.port) {
        serverOptions.port = *options.port;
        serverOptions.fixedPort = *options.port != 0;
    }
    const std::string name = computerName();
    Server server(serverOptions, mainQueue, &advertiser, [&] { return placeholderMacId(defaults); },
                  [name] { return name; });

    boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) mainQueue.stop();
    });

    server.start();
    mainQueue.run();
    return 0;
}
