#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "advertise/service_advertiser.h"
#include "app/app_lifecycle.h"
#include "app/app_services.h"
#include "app/headless_approver.h"
#include "app/options.h"
#include "app/page_address.h"
#include "app/system_events.h"
#include "ctl/ctl_client.h"
#include "display/display_service.h"
#include "host/host_controls.h"
#include "platform/asio_queue.h"
#include "platform/defaults.h"
#include "platform/descriptors.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "scenes/scene_runner.h"
#include "server/server.h"

#if KESTROVANE_GUI
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <optional>
#endif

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
    std::unique_ptr<UdevDrmMonitor> screenEvents;
    std::unique_ptr<LogindSleepMonitor> sleepEvents;

    AppLifecycle::Actions actions = app->lifecycleActions();
    // Without a desktop, monitor changes come from udev and wake from logind.
    actions.observeSystemEvents = [&] {
        screenEvents =
            std::make_unique<UdevDrmMonitor>(mainQueue, [](const std::string&) { AppLifecycle::screensChangedNow(); });
        sleepEvents = std::make_unique<LogindSleepMonitor>(mainQueue, &AppLifecycle::sleepChanged);
    };
    // No login item here: an autostart entry starts a tray session, which a headless machine
    // does not want. The first-run registration is left to the first tray launch.
    AppLifecycle lifecycle(std::move(actions), app->defaults(), mainQueue);
    lifecycle.setPairWindowHook([&approver] { approver.show(); });

    app->attach([] {
        if (AppLifecycle* d = AppLifecycle::shared()) d->showPairWindow();
    });
    approver.readFrom(std::cin);

    // The server has one observer: the terminal follows the pending pair (a replaced or withdrawn
    // request says so), and once listening it shows where a phone's browser finds the page (again
    // after a move to another port).
    // The `.local` name is printed first once the responder has it, which may be a moment after
    // the listener is ready: the addresses are printed again when it arrives or changes.
    std::uint16_t shownPort = 0;
    std::string shownName;
    const auto showPage = [&app, &shownPort, &shownName] {
        const auto port = app->server().port();
        const auto name = app->advertiser().hostName();
        if (!app->server().published().running || port == 0 || (port == shownPort && name == shownName)) return;
        shownPort = port;
        shownName = name;
        std::fputs(PageAddress::terminalText(PageAddress::urls(PageAddress::lanAddresses(), port, name)).c_str(),
                   stdout);
        std::fflush(stdout);
    };
    app->server().setObserver([&approver, showPage] {
        approver.pendingChanged();
        showPage();
    });
    app->setAdvertisementObserver(showPage);

    boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) mainQueue.stop();
    });

    lifecycle.launched();

    mainQueue.run();

    // Phones first (listener, connections, server thread); the display queue and the stores end
    // as `app` goes, after the shell's own parts that refer to it. What is still queued for the
    // main queue is dropped unrun with it.
    app->stop();
    signals.cancel();
    std::fflush(stdout);
    return 0;
}

#if KESTROVANE_GUI
// The tray shell and Qt live in a module loaded only when the tray is shown, so a headless run maps
// none of them. The module is found from the program's own path: beside it in the build tree, in
// ../lib/kestrovane once installed. Nothing when it cannot be loaded, after one line saying why.
std::optional<int> runTrayModule(const AppOptions& options) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    std::string reason =
        std::string(KESTROVANE_TRAY_MODULE) + " is neither beside the program nor in " + KESTROVANE_TRAY_MODULE_DIR;
    void* module = nullptr;
    for (const std::string& path :
         {dir + KESTROVANE_TRAY_MODULE, dir + KESTROVANE_TRAY_MODULE_DIR "/" KESTROVANE_TRAY_MODULE}) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = ::dlerror();
            reason = error != nullptr ? error : path + " could not be loaded";
        }
        break;
    }
    using RunTray = int (*)(const AppOptions*);
    auto* run = module != nullptr ? reinterpret_cast<RunTray>(::dlsym(module, "kestrovane_run_tray")) : nullptr;
    if (module != nullptr && run == nullptr) reason = "the tray module has no entry point";
    if (run == nullptr) {
        say("kestrovane: the tray interface is not available (" + reason + "); running as with --headless",
            Priority::warning);
        return std::nullopt;
    }
    return run(&options);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // `kestrovane ctl ...` talks to the helper that runs; it starts nothing of its own.
    if (argc > 1 && std::string(argv[1]) == "ctl") return ctl::runCtl(std::vector<std::string>(argv + 2, argv + argc));
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fprintf(stderr, "kestrovane: %s\n\n%s", parsed.error.c_str(), usageText().c_str());
        return 2;
    }
    AppOptions options = *parsed.options;
#ifdef KESTROVANE_DEVICE_ROOT_VARIABLE
    // Only in the build the stand-in tests run: the variable this names points the monitor walk at
    // their fixture tree. The installed program has no such hook.
    if (const char* root = std::getenv(KESTROVANE_DEVICE_ROOT_VARIABLE); root != nullptr && root[0] == '/') {
        options.deviceRoot = root;
    }
#endif
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kestrovane %s\n", KESTROVANE_VERSION);
        return 0;
    }
    // A second copy would answer phones with the same keys and write the same files: it says so
    // and leaves the first one running.
    const Paths paths = Paths::resolve(options.dataDir);
    InstanceLock instance(paths.lockFile());
    switch (instance.acquire()) {
        case InstanceLock::Result::Held:
            break;
        case InstanceLock::Result::Taken:
            std::fprintf(stderr, "kestrovane: the helper is already running with the settings in %s; this copy stops\n",
                         paths.configDir.c_str());
            return 1;
        case InstanceLock::Result::Unusable:
            say("files: cannot tell whether another copy is running (" + instance.reason() + ")", Priority::warning);
            break;
    }
    // Every connection needs a descriptor; the server sizes its caps from the limit in force.
    raiseOpenFileLimit();
    if (!options.headless) {
#if KESTROVANE_GUI
        // Without a desktop session Qt would abort at start; a server or an SSH login gets the
        // headless helper instead, with a line saying so.
        const bool desktop = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
                             std::getenv("QT_QPA_PLATFORM") != nullptr;
        if (desktop) {
            // The single hand-over point to src/gui.
            if (const auto status = runTrayModule(options)) return *status;
            return runHeadless(options);
        }
        say("kestrovane: no desktop session (DISPLAY and WAYLAND_DISPLAY are unset); running as with --headless");
#else
        say("kestrovane: this build has no tray interface; running as with --headless");
#endif
    }
    return runHeadless(options);
}
