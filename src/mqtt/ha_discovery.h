#pragma once

// What the helper publishes to a home-automation broker and what it takes from it, after the
// widely used discovery convention: retained config messages under "homeassistant/", one device
// per monitor and one for the computer, states and commands under "kestrovane/<computer id>/".
// Pure: a picture of the helper's state in, messages out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire.h"

namespace kestrovane::mqtt {

// The state the messages are made from.
struct Picture {
    std::string macId;
    std::string macName;
    std::string appVersion;
    std::vector<DisplayState> displays;
    std::optional<std::int64_t> volume;
    std::optional<bool> muted;
    bool keepAwake = false;
    // The saved scenes' names, in saved order.
    std::vector<std::string> scenes;

    bool operator==(const Picture&) const = default;
};

struct Message {
    std::string topic;
    std::string payload;
    bool operator==(const Message&) const = default;
};

// A scene's part of its topics and ids: what of its name is a plain ASCII letter or digit, and a
// hash of the whole name, so that names that differ only in other characters (Japanese ones, say)
// stay apart and a name keeps its topics while other scenes come and go.
std::string sceneKey(const std::string& name);

// "kestrovane/<computer id in lower case>"; every state and command topic lies under it.
std::string rootTopic(const std::string& macId);
// Where "online" and "offline" (the last will) go, retained.
std::string availabilityTopic(const std::string& macId);
// What the helper subscribes to: every command topic under the root.
std::string commandFilter(const std::string& macId);
inline constexpr const char* kDiscoveryPrefix = "homeassistant";

// The retained config message of every entity: per monitor a number per continuous control
// (0 to the monitor's maximum), a select per listed control and for the input source (the
// labels of the helper's own value table) and a switch for keeping its settings; for the computer
// a number for the volume, switches for mute and keep-awake, buttons for display sleep and wake
// and a button per saved scene. Sorted by topic.
std::vector<Message> discovery(const Picture& picture);

// Topic and payload of every entity's state, retained: numbers in decimal, selects by label,
// switches "ON" or "OFF".
std::map<std::string, std::string> states(const Picture& picture);

// A write to one monitor control, to be paced like a phone's.
struct MonitorWrite {
    std::string display;
    std::int64_t code = 0;
    std::int64_t value = 0;
    bool operator==(const MonitorWrite&) const = default;
};
struct Unusable {
    std::string why;
};
using BrokerCommand = std::variant<MonitorWrite, Command, Unusable>;

// What a message on a command topic asks for: a monitor write (a number, or a select's label
// mapped back to its value), or a command as a phone would send it (the computer's controls, a
// monitor's keep-settings switch, a scene's button).
BrokerCommand parseCommand(const Picture& picture, const std::string& topic, const std::string& payload);

}  // namespace kestrovane::mqtt
