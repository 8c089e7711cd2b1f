#include "app/app_services.h"

#include <atomic>
#include <memory>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "advertise/avahi_advertiser.h"
#include "ctl/local_control.h"
#include "discovery/backlight.h"
#include "discovery/drm_source.h"
#include "discovery/monitor_source.h"
#include "display/display_service.h"
#include "host/dbus_power.h"
#include "host/host_controls.h"
#include "host/pulse_volume.h"
#include "mqtt/mqtt_bridge.h"
#include "pairing/file_secret_store.h"
#include "pairing/libsecret_store.h"
#include "pairing/pair_store.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "protocol/error_texts.h"
#include "scenes/scene.h"
#include "scenes/scene_runner.h"
#include "scenes/schedule.h"
#include "server/http_page.h"
#include "server/page_assets.h"
#include "server/server.h"
#include "server/shown_text.h"
#include "sim/simulated_source.h"
#include "sim/simulation_file.h"

namespace kestrovane {

namespace {

// The broker's address, kept while home automation is off, and its switch (absent: on, as for a
// settings file written before the switch existed).
constexpr const char* kMqttUrlKey = "mqttUrl";
constexpr const char* kMqttOnKey = "mqttOn";

}  // namespace

AppServices::AppServices(const AppOptions& options, SerialQueue& mainQueue) : mainQueue_(mainQueue) {
    // Monitors: simulated ones from a file, or the real ones behind the DRM connectors and the
    // graphics drivers' I2C adapters.
    if (options.simulate) {
        source_ = std::make_unique<SimulatedMonitorSource>(loadSimulationFile(*options.simulate));
    } else {
        source_ = options.deviceRoot
                      ? std::make_unique<DrmMonitorSource>(DrmMonitorSource::optionsUnder(*options.deviceRoot))
                      : std::make_unique<DrmMonitorSource>();
        BacklightSource::Options panel;
        if (options.deviceRoot) panel.root = BacklightSource::rootUnder(*options.deviceRoot);
        panel.name = ErrorText::kBuiltInDisplayName;
        panel.writer = std::make_shared<LogindBacklightWriter>();
        backlight_ = std::make_unique<BacklightSource>(std::move(panel));
    }

    const Paths paths = Paths::resolve(options.dataDir);
    // Settings name the paired phones and the folder may hold their keys: owner only.
    ensurePrivateFolder(paths.configDir);
    if (paths.dataDir != paths.configDir) ensurePrivateFolder(paths.dataDir);
    defaults_ = std::make_unique<Defaults>(paths.defaultsFile());

    // Keys go to the desktop keyring when one answers. With --data-dir every piece of state stays
    // in that folder, so the keys do too.
    bool keysInAFile = false;
    if (!options.dataDir && LibsecretStore::available()) {
        secrets_ = std::make_unique<LibsecretStore>();
    } else {
        keysInAFile = true;
        secrets_ = std::make_unique<FileSecretStore>(paths.secretsFile());
    }
    say("keys: " + secrets_->describe());

    PairStore::setSharedDependencies(*defaults_, *secrets_, mainQueue_);

    volume_ = std::make_unique<PulseVolume>();
    power_ = std::make_unique<DBusPower>(DBusPower::Options::forThisSession());
    controls_ = std::make_unique<HostControls>(*volume_, *power_, *defaults_);

    MonitorSource* source = source_.get();
    const BacklightSource* panel = backlight_.get();
    // The built-in panel comes after the monitors, so that adding it moves no monitor in the list.
    displays_ = std::make_unique<DisplayService>(
        [source, panel] {
            auto displays = discoverDisplays(*source, RealSleeper::instance());
            if (panel) {
                for (auto& display : panel->displays()) displays.push_back(std::move(display));
            }
            return displays;
        },
        *defaults_);
    displays_->setDiscoveryFacts([source] { return source->facts(); });
    if (options.fixedDdcPace) displays_->setPace(DDCLink::Pace::fixed);

    scenes_ = std::make_unique<SceneBook>(*defaults_);
    scheduleBook_ = std::make_unique<ScheduleBook>(*defaults_);
    sceneRunner_ = std::make_unique<SceneRunner>(*scenes_, *displays_, controls_.get());
    // A schedule's scene is the helper's own work: it waits while the displays sleep.
    schedules_ = std::make_unique<ScheduleRunner>(
        *scheduleBook_,
        [runner = sceneRunner_.get()](const std::string& scene) {
            runner->apply(scene, DisplayService::Origin::own, {});
        },
        mainQueue_, SystemClock::instance());

    advertiser_ = std::make_unique<AvahiAdvertiser>();
    Server::Options serverOptions;
    serverOptions.site = std::make_shared<const HttpPage::Site>(pageAssets());
    if (options.port) {
        serverOptions.port = *options.port;
        serverOptions.fixedPort = *options.port != 0;
    }
    PairStore& pairs = store();
    const std::string name = computerName();
    server_ = std::make_unique<Server>(
        serverOptions, mainQueue_, advertiser_.get(), [&pairs] { return pairs.macId(); }, [name] { return name; });
    // Replaces the server's observer, which only logs: the panel also shows whether phones can
    // find the helper at all. A new observer is first told the change already reported, which the
    // server's observer has logged, so that line is not written twice.
    auto replaying = std::make_shared<std::atomic<bool>>(true);
    advertiser_->setObserver([this, replaying](const std::string& change) {
        if (!replaying->load()) say("service: " + change);
        mainQueue_.post([this, change] {
            if (change.rfind("registered ", 0) == 0) {
                notAdvertised_.reset();
            } else {
                notAdvertised_ = change;
            }
            if (advertisementObserver_) advertisementObserver_();
        });
    });
    replaying->store(false);
    // The panel marks the phone's row; the terminal (and the journal) get a line.
    pairs.setUsedElsewhereObserver([](const PairedDevice& device) {
        say("pair: the pairing of 「" + shownText(device.name) +
                "」 was used from elsewhere (a copy of its key beside the phone); it has ended for both, and the "
                "phone must pair again",
            Priority::warning);
    });
    dataDirOption_ = options.dataDir;
    local_ = std::make_unique<LocalControl>(*server_, pairs, mainQueue_, KESTROVANE_VERSION);
    local_->setMoreStatus([this](nlohmann::json& out) {
        if (mqtt_) out["mqtt"] = mqtt_->status();
    });
    configDir_ = paths.configDir;
    computerName_ = name;
    keysInKeyring_ = !keysInAFile;
    // Off unless asked for: --mqtt URL for this run, or the address stored in the settings while
    // its switch is on.
    std::optional<std::string> url = options.mqtt;
    if (!url && defaults_->boolean(kMqttOnKey).value_or(true)) url = defaults_->string(kMqttUrlKey);
    if (url && !url->empty() && *url != "off") {
        if (const auto why = makeMqtt(*url)) {
            say("mqtt: \"" + *url + "\" is not a broker address (" + *why + "); home automation is off",
                Priority::warning);
        }
    }
    if (keysInAFile) {
        // The file was read above: its keys are already in memory, so they are ready before the
        // first request can arrive.
        pairs.loadKeys();
    }
    // Last, so that nothing after it can throw with the thread running. Writes queue up behind
    // the loading, so a pairing never races the clean-up of leftover keys.
    keys_ = std::make_unique<AsioQueue>("keys", AsioQueue::Mode::OwnThread);
    pairs.setWriteQueue(keys_.get());
    if (!keysInAFile) keys_->post([&pairs] { pairs.loadKeys(); });
}

AppServices::~AppServices() {
    // In this order: what the display queue still runs may hand results to the server queue, so
    // the server's thread ends first and the server itself outlives the display service.
    stop();
    // Its thread may still hold completions the server handed back; the server has stopped, so
    // nothing new arrives.
    mqtt_.reset();
    local_.reset();
    displays_.reset();
    // Keys asked to be written or deleted before the stop still are, when the keyring answers: the
    // secret store goes away with this object. A keyring that does not (locked, with a password
    // prompt nobody answers) is not waited for without end. Nothing depends on it: a phone is
    // listed only once its key is stored and off the list before its key is deleted, so whatever
    // the keyring finishes later, the next start makes the two agree. Its call cannot be taken
    // back, so the process ends here, everything else having stopped already.
    if (keys_) {
        if (!keys_->finishesWithin(kKeyringStopWait)) {
            say("stop: the keyring has not answered for " + std::to_string(kKeyringStopWait.count() / 1000) +
                    " s; ending without waiting for it",
                Priority::error);
            // Not every stream: the terminal approver's thread holds standard input's lock.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(EXIT_SUCCESS);
        }
        store().setWriteQueue(nullptr);
        keys_.reset();
    }
}

std::optional<std::string> AppServices::makeMqtt(const std::string& url) {
    const auto broker = mqtt::parseBrokerUrl(url);
    if (const auto* why = std::get_if<std::string>(&broker)) return *why;
    // The login is read on the bridge's thread: the keyring may take its time to answer.
    auto loginSource = [file = configDir_ / mqtt::kLoginFileName,
                        keyring = keysInKeyring_]() -> std::optional<mqtt::Login> {
        std::optional<mqtt::Login> login;
        const auto read = mqtt::readLogin(file);
        if (const auto* why = std::get_if<std::string>(&read)) say("mqtt: " + *why, Priority::warning);
        if (const auto* l = std::get_if<mqtt::Login>(&read)) login = *l;
        // With --data-dir every piece of the helper's state stays in that folder: the file only.
        if (!keyring) return login;
        LibsecretStore store(LibsecretStore::ForeignItems{}, mqtt::kKeyringService, "Kestrovane MQTT login");
        auto result = mqtt::withKeyringPassword(std::move(login), store);
        if (result.problem) say("mqtt: " + *result.problem, Priority::warning);
        if (result.fromKeyring) say("mqtt: the password of " + result.login->username + " comes from the keyring");
        return result.login;
    };
    mqtt_ = std::make_unique<MqttBridge>(
        MqttBridge::Dependencies{*server_, *displays_, *controls_, local_->queue(), local_->writer(), store().macId(),
                                 computerName_, KESTROVANE_VERSION, scenes_.get()},
        std::get<mqtt::BrokerAddress>(broker), std::move(loginSource));
    mqttUrl_ = url;
    if (attached_) mqtt_->start();
    return std::nullopt;
}

AppServices::MqttSetting AppServices::mqtt() const {
    MqttSetting out;
    out.url = mqttUrl_.empty() ? defaults_->string(kMqttUrlKey).value_or("") : mqttUrl_;
    if (out.url == "off") out.url.clear();
    out.on = mqtt_ != nullptr;
    if (mqtt_) out.status = mqtt_->status();
    return out;
}

std::optional<std::string> AppServices::setMqtt(const std::string& url, bool on) {
    if (on) {
        if (const auto broker = mqtt::parseBrokerUrl(url); const auto* why = std::get_if<std::string>(&broker))
            return *why;
    }
    defaults_->setString(kMqttUrlKey, url);
    defaults_->setBool(kMqttOnKey, on);
    if (mqtt_) {
        mqtt_->stop();
        mqtt_.reset();
    }
    mqttUrl_ = url;
    if (on) makeMqtt(url);
    say(on ? "mqtt: turned on for " + url : std::string("mqtt: turned off"));
    return std::nullopt;
}

void AppServices::stop() {
    // The local user's requests and the broker's first: they run through the server.
    if (mqtt_) mqtt_->stop();
    if (local_) local_->stop();
    if (server_) server_->stop();
}

PairStore& AppServices::store() {
    return PairStore::shared();
}

void AppServices::attach(std::function<void()> showPairWindow) {
    server_->attach(Server::Context{store(), *displays_, *controls_, SystemClock::instance(), KESTROVANE_VERSION,
                                    std::move(showPairWindow), nullptr, sceneRunner_.get(), scheduleBook_.get(),
                                    [schedules = schedules_.get()] { schedules->rulesChanged(); }});
    local_->start(dataDirOption_);
    local_->startShortcuts();
    attached_ = true;
    if (mqtt_) mqtt_->start();
}

AppLifecycle::Actions AppServices::lifecycleActions() {
    AppLifecycle::Actions actions;
    actions.refresh = [this](bool full) { displays().refreshOwn(full); };
    actions.startServer = [this] { server().start(); };
    actions.restartServer = [this] { server().restart(); };
    actions.setKeepAwake = [this](bool on) { controls().setKeepAwake(on); };
    actions.displaysAsleep = [this](bool asleep) { displays().setAsleep(asleep); };
    actions.catchUpSchedules = [this] { schedules().catchUp(); };
    return actions;
}

}  // namespace kestrovane
