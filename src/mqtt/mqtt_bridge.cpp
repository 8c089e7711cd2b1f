#include "mqtt/mqtt_bridge.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

#include "ctl/control_writer.h"
#include "display/display_service.h"
#include "host/host_controls.h"
#include "platform/log.h"
#include "scenes/scene.h"
#include "server/server.h"

namespace kestrovane {

namespace {

std::once_flag libraryReady;

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;

}  // namespace

MqttBridge::MqttBridge(Dependencies deps, mqtt::BrokerAddress broker, LoginSource login)
    : d_(std::move(deps)), broker_(std::move(broker)), loginSource_(std::move(login)) {
    picture_.macId = d_.macId;
    picture_.macName = d_.macName;
    picture_.appVersion = d_.appVersion;
}

MqttBridge::~MqttBridge() {
    stop();
}

void MqttBridge::start() {
    if (thread_.joinable()) return;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    setStatus("connecting to " + broker_.text());
    thread_ = std::thread([this] { run(); });
}

void MqttBridge::stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    waitCv_.notify_all();
    thread_.join();
}

std::string MqttBridge::status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void MqttBridge::setStatus(std::string text) {
    {
        std::lock_guard lock(statusMutex_);
        if (status_ == text) return;
        status_ = text;
    }
    say("mqtt: " + text);
}

void MqttBridge::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(waitMutex_);
    waitCv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, retain);
}

bool MqttBridge::connectOnce(bool first) {
    const int rc = first ? mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, kKeepAliveSeconds)
                         : mosquitto_reconnect_async(mosq_);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    setStatus("cannot reach " + broker_.text() + ": " +
              (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))));
    return false;
}

void MqttBridge::run() {
    const std::string clientId = "kestrovane-" + mqtt::rootTopic(d_.macId).substr(11);
    mosq_ = mosquitto_new(clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        setStatus("the MQTT client cannot be made");
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (loginSource_) login_ = loginSource_();
    if (stopping_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return;
    }
    const std::string availability = mqtt::availabilityTopic(d_.macId);
    mosquitto_will_set(mosq_, availability.c_str(), 7, "offline", kQos, true);
    if (login_ && !login_->username.empty()) {
        mosquitto_username_pw_set(mosq_, login_->username.c_str(),
                                  login_->password.empty() ? nullptr : login_->password.c_str());
    }
    if (broker_.tls) {
        // The broker's certificate is checked against the authorities and against its name
        // (mosquitto_tls_insecure_set stays off).
        const bool ownAuthority = login_ && !login_->caFile.empty();
        const int rc = mosquitto_tls_set(mosq_, ownAuthority ? login_->caFile.c_str() : nullptr,
                                         ownAuthority ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            setStatus("TLS cannot be set up: " + std::string(mosquitto_strerror(rc)));
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
            return;
        }
    }
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<MqttBridge*>(self)->onConnected(rc); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* self, int) { static_cast<MqttBridge*>(self)->sessionUp_ = false; });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
        static_cast<MqttBridge*>(self)->onMessage(message);
    });

    // The states are asked for at once, so that the first discovery already lists the monitors.
    poll(true);
    auto delay = mqtt::kFirstDelay;
    bool first = true;
    bool socketUp = false;
    while (!stopping_) {
        if (!socketUp) {
            socketUp = connectOnce(first);
            first = false;
            if (!socketUp) {
                wait(delay);
                delay = mqtt::nextDelay(delay);
                continue;
            }
        }
        const int rc = mosquitto_loop(mosq_, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            sessionUp_ = false;
            if (stopping_) break;
            setStatus("lost " + broker_.text() + " (" +
                      (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc))) +
                      "); trying again in " + std::to_string(delay.count() / 1000) + " s");
            wait(delay);
            delay = mqtt::nextDelay(delay);
            continue;
        }
        if (justConnected_) {
            justConnected_ = false;
            delay = mqtt::kFirstDelay;
            // A broker that restarted may have lost every retained message: all is sent again.
            sentConfig_.clear();
            sentStates_.clear();
            mosquitto_subscribe(mosq_, nullptr, mqtt::commandFilter(d_.macId).c_str(), kQos);
            publish(availability, "online", true);
            poll(true);
        } else if (std::chrono::steady_clock::now() >= nextPoll_) {
            poll(false);
        }
    }
    if (sessionUp_) {
        // Said before leaving, so the last will is not needed; a few turns of the loop send it.
        publish(availability, "offline", true);
        for (int i = 0; i < 5 && mosquitto_want_write(mosq_); ++i) mosquitto_loop(mosq_, 20, 1);
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 20, 1);
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    setStatus("stopped");
}

void MqttBridge::onConnected(int rc) {
    if (rc != 0) {
        setStatus("the broker " + broker_.text() + " refused the connection: " + mosquitto_connack_string(rc));
        return;
    }
    sessionUp_ = true;
    justConnected_ = true;
    setStatus("connected to " + broker_.text());
}

void MqttBridge::onMessage(const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr || message->retain) return;
    const std::string topic = message->topic;
    const std::string payload(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    const auto command = mqtt::parseCommand(picture_, topic, payload);
    if (const auto* write = std::get_if<mqtt::MonitorWrite>(&command)) {
        // Paced and checked as a phone's write; the state that follows is published by the poll.
        ControlWriter& writer = d_.writer;
        d_.writerQueue.post([&writer, w = *write] {
            writer.write(w.display, w.code, w.value, [](const Reply& reply) {
                if (!reply.ok) say("mqtt: a write from the broker failed: " + reply.message.value_or(""));
            });
        });
        nextPoll_ = {};
    } else if (const auto* c = std::get_if<Command>(&command)) {
        d_.server.run(*c, [](const Reply& reply) {
            if (!reply.ok) say("mqtt: a command from the broker failed: " + reply.message.value_or(""));
        });
        nextPoll_ = {};
    } else {
        say("mqtt: ignored a message on " + topic + ": " + std::get<mqtt::Unusable>(command).why, Priority::warning);
    }
}

void MqttBridge::poll(bool force) {
    nextPoll_ = std::chrono::steady_clock::now() + kPollInterval;
    // The monitors: asked of the display queue only when its published snapshot changed.
    const auto snapshot = d_.displays.published();
    if (force || (snapshot.get() != lastSnapshot_ && !statesAsked_)) {
        lastSnapshot_ = snapshot.get();
        statesAsked_ = true;
        d_.displays.states([incoming = incoming_](std::vector<DisplayState> displays) {
            std::lock_guard lock(incoming->mutex);
            incoming->displays = std::move(displays);
        });
    }
    {
        std::lock_guard lock(incoming_->mutex);
        if (incoming_->displays) {
            picture_.displays = std::move(*incoming_->displays);
            incoming_->displays.reset();
            statesAsked_ = false;
        }
    }
    picture_.volume = d_.controls.volume();
    picture_.muted = d_.controls.muted();
    picture_.keepAwake = d_.controls.isKeepingAwake();
    picture_.scenes = d_.scenes ? d_.scenes->names() : std::vector<std::string>{};
    if (!sessionUp_) return;

    std::map<std::string, std::string> config;
    for (auto& m : mqtt::discovery(picture_)) config.emplace(std::move(m.topic), std::move(m.payload));
    for (const auto& [topic, payload] : sentConfig_) {
        // An entity that went away (a monitor unplugged) is removed by an empty retained config.
        if (!config.contains(topic)) publish(topic, "", true);
    }
    for (const auto& [topic, payload] : config) {
        const auto sent = sentConfig_.find(topic);
        if (sent == sentConfig_.end() || sent->second != payload) publish(topic, payload, true);
    }
    sentConfig_ = std::move(config);
    auto now = mqtt::states(picture_);
    for (const auto& [topic, payload] : now) {
        const auto sent = sentStates_.find(topic);
        if (sent == sentStates_.end() || sent->second != payload) publish(topic, payload, true);
    }
    sentStates_ = std::move(now);
}

}  // namespace kestrovane
