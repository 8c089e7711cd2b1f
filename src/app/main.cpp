#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "advertise/service_advertiser.h"
#include "app/app_services.h"
#include "app/headless_approver.h"
#include "app/options.h"
#include "display/display_service.h"
#include "host/mac_controls.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "server/server.h"

using namespace kestrovane;

namespace {

int runHeadless(const AppOptions& options) {
    AsioQueue mainQueue("main", AsioQueue::Mode::CallerRuns);
    std::unique_ptr<AppServices> app;
    try {
        app = std::make_unique<AppServices>(options, mainQueue);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovane: %s\n", e.what());
        return 2;
    }

    HeadlessApprover approver(app->server(), mainQueue);
    app->attach([&approver] { approver.show(); });
    approver.readFrom(std::cin);

    boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) mainQueue.stop();
    });

    // Start-up order: monitors first (known capability lists are reused), then the listener, then
    // keep-awake as the user left it.
    app->displays().refresh(false);
    app->server().start();
    if (app->defaults().boolean(MacControls::keepAwakeKey).value_or(false)) app->controls().setKeepAwake(true);

    mainQueue.run();

    // Settings were written as they changed; only the advertisement is worth taking down. Work still
    // queued on the other threads refers to each other, so leave without unwinding them.
    app->advertiser().withdraw();
    std::fflush(stdout);
    std::_Exit(0);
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
    return runHeadless(options);
}
