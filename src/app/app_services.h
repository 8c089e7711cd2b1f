#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_lifecycle.h"
#include "app/options.h"
#include "platform/asio_queue.h"
#include "platform/serial_queue.h"

namespace kestrovane {

class Defaults;
class SecretStore;
class MonitorSource;
class BacklightSource;
class VolumeControl;
class PowerControl;
class HostControls;
class DisplayService;
class PairStore;
class ServiceAdvertiser;
class Server;
class LocalControl;
class MqttBridge;
class SceneBook;
class ScheduleBook;
class SceneRunner;
class ScheduleRunner;

// Every long-lived service of the helper, made once at start-up in dependency order and shared by
// both shells (tray and headless). Nothing here starts work: the shell's start-up sequence does.
class AppServices {
public:
    // Throws std::runtime_error with a user-facing message when the options cannot be served
    // (an unreadable --simulate file).
    AppServices(const AppOptions& options, SerialQueue& mainQueue);
    ~AppServices();

    // What start-up, a screen change, sleep and wake do to these services, the same for both
    // shells; each shell adds how it hears of screen changes (observeSystemEvents) and whether it
    // registers the login entry.
    AppLifecycle::Actions lifecycleActions();

    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    Defaults& defaults() { return *defaults_; }
    PairStore& store();
    HostControls& controls() { return *controls_; }
    DisplayService& displays() { return *displays_; }
    // Saved scenes and the schedules that apply them (the runner's timer runs on the main queue).
    SceneBook& scenes() { return *scenes_; }
    ScheduleBook& scheduleBook() { return *scheduleBook_; }
    SceneRunner& sceneRunner() { return *sceneRunner_; }
    ScheduleRunner& schedules() { return *schedules_; }
    Server& server() { return *server_; }
    ServiceAdvertiser& advertiser() { return *advertiser_; }
    // The computer's own user's way in (the control socket); started by attach().
    LocalControl& local() { return *local_; }
    SerialQueue& mainQueue() { return mainQueue_; }

    // Why phones cannot find the helper by DNS-SD right now; absent once it is registered. Main
    // queue only.
    const std::optional<std::string>& notAdvertised() const { return notAdvertised_; }
    // Called on the main queue after every change of notAdvertised().
    void setAdvertisementObserver(std::function<void()> observer) { advertisementObserver_ = std::move(observer); }

    // Connects pairing requests to the shell's approval prompt and opens for requests.
    void attach(std::function<void()> showPairWindow);

    // Stops taking work from phones: the listener and its advertisement, then every connection and
    // the server thread. The shells call it once their main loop has ended; the destructor then
    // ends the display queue (after the transaction in hand) and the stores. Settings and keys are
    // written as they change, so nothing is left to save. Main thread; a second call does nothing.
    void stop();

    // Home automation as it stands: the broker's address (kept while off), whether the bridge
    // runs, and a line on its connection. Main queue.
    struct MqttSetting {
        std::string url;
        bool on = false;
        std::string status;
    };
    MqttSetting mqtt() const;
    // Stores the broker's address and the switch in the settings and applies them at once: the
    // bridge that runs is stopped (saying "offline" to its broker) and, when on, a new one connects
    // to `url`. The reason, and nothing changed, when `url` is not a broker address and the switch
    // is on. Main queue; takes up to a fraction of a second while the old bridge says goodbye.
    std::optional<std::string> setMqtt(const std::string& url, bool on);

    // How long the stop waits for the keyring to finish what it was asked.
    static constexpr std::chrono::milliseconds kKeyringStopWait{5000};

private:
    // Makes the bridge for `url` (started at once when the server already serves); the reason
    // when it is not a broker address.
    std::optional<std::string> makeMqtt(const std::string& url);

    SerialQueue& mainQueue_;
    std::unique_ptr<MonitorSource> source_;
    // The laptop's own panel; absent with --simulate, whose file describes the whole machine.
    std::unique_ptr<BacklightSource> backlight_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<SecretStore> secrets_;
    std::unique_ptr<VolumeControl> volume_;
    std::unique_ptr<PowerControl> power_;
    std::unique_ptr<HostControls> controls_;
    std::unique_ptr<DisplayService> displays_;
    std::unique_ptr<SceneBook> scenes_;
    std::unique_ptr<ScheduleBook> scheduleBook_;
    std::unique_ptr<SceneRunner> sceneRunner_;
    std::unique_ptr<ScheduleRunner> schedules_;
    std::unique_ptr<ServiceAdvertiser> advertiser_;
    std::unique_ptr<Server> server_;
    std::optional<std::filesystem::path> dataDirOption_;
    std::unique_ptr<LocalControl> local_;
    // The home-automation broker's bridge, when one is configured.
    std::unique_ptr<MqttBridge> mqtt_;
    std::string mqttUrl_;
    std::filesystem::path configDir_;
    std::string computerName_;
    bool keysInKeyring_ = false;
    bool attached_ = false;
    std::optional<std::string> notAdvertised_{"not registered yet"};
    std::function<void()> advertisementObserver_;
    // The keyring's own thread: it reads the pair keys into memory once, so that no request waits
    // for the keyring, then writes and deletes keys for pairing and removal.
    std::unique_ptr<AsioQueue> keys_;
};

}  // namespace kestrovane
