#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "advertise/avahi_advertiser.h"
#include "app/headless_approver.h"
#include "app/options.h"
#include "ddc/drm_source.h"
#include "ddc/registry.h"
#include "display/display_service.h"
#include "host/dbus_power.h"
#include "host/display_sleep.h"
#include "host/mac_controls.h"
#include "host/pulse_audio.h"
#include "pairing/file_secret_store.h"
#include "pairing/libsecret_store.h"
#include "pairing/pair_store.h"
#include "platform/asio_queue.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/server.h"
#include "sim/simulated_source.h"
#include "sim/simulation_file.h"

using namespace kestrovane;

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

    // Monitors: simulated ones from a file, or the real ones behind the DRM connectors.
    std::unique_ptr<RegistrySource> source;
    if (options.simulate) {
        try {
            source = std::make_unique<SimulatedRegistrySource>(loadSimulationFile(*options.simulate));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kestrovane: %s\n", e.what());
            return 2;
        }
    } else {
        source = std::make_unique<DrmRegistrySource>();
    }

    if (!options.headless) {
        say("kestrovane: this build has no tray interface; running as with --headless");
    }

    const Paths paths = Paths::resolve(options.dataDir);
    Defaults defaults(paths.defaultsFile());

    // Keys go to the desktop keyring when one answers. With --data-dir every piece of state stays
    // in that folder, so the keys do too.
    std::unique_ptr<SecretStore> secrets;
    if (!options.dataDir && LibsecretStore::available()) {
        secrets = std::make_unique<LibsecretStore>();
    } else {
        secrets = std::make_unique<FileSecretStore>(paths.secretsFile());
    }
    say("keys: " + secrets->describe());

    AsioQueue mainQueue("main", AsioQueue::Mode::CallerRuns);

    PairStore::setSharedDependencies(defaults, *secrets, mainQueue);
    PairStore& store = PairStore::shared();

    PulseAudioSystem audio;
    DBusPowerBackend power;
    CommandDisplaySleeper displaySleeper = CommandDisplaySleeper::forThisSession();
    MacControls controls(audio, power, displaySleeper, defaults);
    MacControls::setShared(&controls);

    DisplayService displays([&source] { return DDCRegistry::displays(*source, RealSleeper::instance()); }, defaults);
    DisplayService::setShared(&displays);

    AvahiAdvertiser advertiser;
    Server::Options serverOptions;
    if (options.port) {
        serverOptions.port = *options.port;
        serverOptions.fixedPort = *options.port != 0;
    }
    const std::string name = computerName();
    Server server(serverOptions, mainQueue, &advertiser, [&store] { return store.macId(); }, [name] { return name; });

    HeadlessApprover approver(server, mainQueue);
    server.attach(Server::Context{store, displays, controls, SystemClock::instance(), KESTROVANE_VERSION,
                                  [&approver] { approver.show(); }});
    approver.readFrom(std::cin);

    boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) mainQueue.stop();
    });

    // Start-up order: monitors first (known capability lists are reused), then the listener, then
    // keep-awake as the user left it.
    displays.refresh(false);
    server.start();
    if (defaults.boolean(MacControls::keepAwakeKey).value_or(false)) controls.setKeepAwake(true);

    mainQueue.run();

    // Settings were written as they changed; only the advertisement is worth taking down. Work still
    // queued on the other threads refers to each other, so leave without unwinding them.
    advertiser.withdraw();
    std::fflush(stdout);
    std::_Exit(0);
}
