#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/broker_settings.h"
#include "mqtt/ha_discovery.h"
#include "platform/serial_queue.h"
#include "protocol/wire.h"

struct mosquitto;
struct mosquitto_message;

namespace kestrovane {

class Server;
class DisplayService;
class HostControls;
class ControlWriter;
class SceneBook;

// The helper as devices of a home-automation system, over an MQTT broker (libmosquitto). All of
// it runs on a thread of its own: the connection (reconnected with back-off when the broker goes
// away), the discovery and state messages, and the broker's commands. A broker that is down, slow
// or silent therefore holds up nothing but this thread; no phone request waits for it.
//
// State: every 250 ms the thread looks whether the monitors' published snapshot has changed (a
// pointer comparison; only then are the states asked of the display queue) and reads volume, mute
// and keep-awake, then publishes what differs from what the broker last got, so a change from any
// path (a phone, the panel, the control socket, the broker, the system's own sound settings)
// reaches the state topics well within a second.
//
// Commands: a monitor write goes to the ControlWriter on its queue (one write in flight per
// control, the latest wins, the value checked against the monitor's maximum, all as for a phone's
// request); the computer's commands go through the server's command execution.
class MqttBridge {
public:
    struct Dependencies {
        Server& server;
        DisplayService& displays;
        HostControls& controls;
        SerialQueue& writerQueue;
        ControlWriter& writer;
        std::string macId;
        std::string macName;
        std::string appVersion;
        // The saved scenes, each a button; none without it.
        const SceneBook* scenes = nullptr;
    };
    // Gives the login, called once on the bridge's thread before the first connection (it may
    // wait for the keyring).
    using LoginSource = std::function<std::optional<mqtt::Login>()>;

    MqttBridge(Dependencies deps, mqtt::BrokerAddress broker, LoginSource login);
    ~MqttBridge();

    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // Publishes "offline", disconnects and ends the thread. Bounded: the thread checks every
    // 100 ms (a host name that takes the resolver long can add to that).
    void stop();

    // One line for `kestrovane ctl status`. Any thread.
    std::string status() const;

    static constexpr std::chrono::milliseconds kPollInterval{250};

private:
    void run();
    bool connectOnce(bool first);
    void onConnected(int rc);
    void onMessage(const mosquitto_message* message);
    void poll(bool force);
    void publish(const std::string& topic, const std::string& payload, bool retain);
    void setStatus(std::string text);
    void wait(std::chrono::milliseconds delay);

    Dependencies d_;
    mqtt::BrokerAddress broker_;
    LoginSource loginSource_;
    // Thread state, from loginSource_.
    std::optional<mqtt::Login> login_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    mutable std::mutex statusMutex_;
    std::string status_ = "not started";

    // The displays as the display queue last reported them; filled from that queue.
    struct Incoming {
        std::mutex mutex;
        std::optional<std::vector<DisplayState>> displays;
    };
    std::shared_ptr<Incoming> incoming_ = std::make_shared<Incoming>();

    // Thread state.
    mosquitto* mosq_ = nullptr;
    bool sessionUp_ = false;
    bool justConnected_ = false;
    mqtt::Picture picture_;
    const void* lastSnapshot_ = nullptr;
    bool statesAsked_ = false;
    std::map<std::string, std::string> sentConfig_;
    std::map<std::string, std::string> sentStates_;
    std::chrono::steady_clock::time_point nextPoll_{};
};

}  // namespace kestrovane
