// The home-automation messages: what entities each monitor and the computer get, what their states
// say, and what a message on a command topic asks for.

#include "mqtt/ha_discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrovane::mqtt {
namespace {

using nlohmann::json;

Picture picture() {
    Picture p;
    p.macId = "0F1E2D3C-AAAA-BBBB-CCCC-001122334455";
    p.macName = "Study";
    p.appVersion = "1.0.0";
    DisplayState d;
    d.id = "10ac-a0b8-1234abcd";
    d.name = "DELL U2720Q";
    d.features = {VCPFeature{16, {}},       VCPFeature{18, {}},      VCPFeature{20, {5, 11}},
                  VCPFeature{96, {15, 17}}, VCPFeature{141, {1, 2}}, VCPFeature{220, {2, 3}}};
    d.values = {{"16", 40}, {"18", 70}, {"20", 5}, {"96", 17}, {"141", 2}, {"220", 3}};
    d.maxes = {{"16", 100}, {"18", 255}};
    p.displays = {d};
    p.volume = 30;
    p.muted = false;
    return p;
}

const std::string kRoot = "kestrovane/0f1e2d3c-aaaa-bbbb-cccc-001122334455";
const std::string kNode = "kestrovane_0f1e2d3c-aaaa-bbbb-cccc-001122334455";

std::map<std::string, json> configs(const Picture& p) {
    std::map<std::string, json> out;
    for (const auto& m : discovery(p)) out[m.topic] = json::parse(m.payload);
    return out;
}

TEST(HaDiscovery, EachMonitorControlAndTheComputerBecomeEntities) {
    const auto c = configs(picture());
    std::vector<std::string> topics;
    for (const auto& [topic, payload] : c) topics.push_back(topic);
    const std::string n = "homeassistant/number/" + kNode + "/";
    const std::string s = "homeassistant/select/" + kNode + "/";
    EXPECT_EQ(topics, (std::vector<std::string>{
                          "homeassistant/button/" + kNode + "/computer_displaysleep/config",
                          "homeassistant/button/" + kNode + "/computer_displaywake/config",
                          n + "10ac-a0b8-1234abcd_brightness/config",
                          n + "10ac-a0b8-1234abcd_contrast/config",
                          n + "computer_volume/config",
                          s + "10ac-a0b8-1234abcd_colorpreset/config",
                          s + "10ac-a0b8-1234abcd_input/config",
                          s + "10ac-a0b8-1234abcd_mute/config",
                          s + "10ac-a0b8-1234abcd_picturemode/config",
                          "homeassistant/switch/" + kNode + "/computer_keepawake/config",
                          "homeassistant/switch/" + kNode + "/computer_mute/config",
                      }));

    const json& contrast = c.at(n + "10ac-a0b8-1234abcd_contrast/config");
    EXPECT_EQ(contrast["min"], 0);
    EXPECT_EQ(contrast["max"], 255);  // the monitor's own maximum
    EXPECT_EQ(contrast["command_topic"], kRoot + "/10ac-a0b8-1234abcd/contrast/set");
    EXPECT_EQ(contrast["state_topic"], kRoot + "/10ac-a0b8-1234abcd/contrast/state");
    EXPECT_EQ(contrast["availability_topic"], kRoot + "/availability");
    EXPECT_EQ(contrast["unique_id"], kNode + "_10ac-a0b8-1234abcd_contrast");
    // One device per monitor, attached to the computer's device.
    EXPECT_EQ(contrast["device"]["identifiers"], json::array({kNode + "_10ac-a0b8-1234abcd"}));
    EXPECT_EQ(contrast["device"]["via_device"], kNode);
    EXPECT_EQ(contrast["device"]["name"], "DELL U2720Q");

    EXPECT_EQ(c.at(s + "10ac-a0b8-1234abcd_input/config")["options"], json::array({"DisplayPort 1", "HDMI 1"}));
    // Two values with one label are offered once.
    EXPECT_EQ(c.at(s + "10ac-a0b8-1234abcd_picturemode/config")["options"], json::array({"映画"}));
    const json& volume = c.at(n + "computer_volume/config");
    EXPECT_EQ(volume["device"]["identifiers"], json::array({kNode}));
    EXPECT_EQ(volume["device"]["name"], "Study");
    EXPECT_EQ(volume["max"], 100);
}

TEST(HaDiscovery, WhatCannotBeReadIsNotOffered) {
    Picture p = picture();
    p.volume.reset();
    p.muted.reset();
    p.displays.clear();
    const auto c = configs(p);
    EXPECT_EQ(c.size(), 3u);  // keep-awake and the two buttons
    EXPECT_FALSE(states(p).contains(kRoot + "/computer/volume/state"));
}

TEST(HaDiscovery, StatesSayNumbersLabelsAndSwitches) {
    const auto s = states(picture());
    const std::map<std::string, std::string> expected = {
        {kRoot + "/computer/volume/state", "30"},
        {kRoot + "/computer/mute/state", "OFF"},
        {kRoot + "/computer/keepawake/state", "OFF"},
        {kRoot + "/10ac-a0b8-1234abcd/brightness/state", "40"},
        {kRoot + "/10ac-a0b8-1234abcd/contrast/state", "70"},
        {kRoot + "/10ac-a0b8-1234abcd/colorpreset/state", "6500K"},
        {kRoot + "/10ac-a0b8-1234abcd/input/state", "HDMI 1"},
        {kRoot + "/10ac-a0b8-1234abcd/mute/state", "off"},
        {kRoot + "/10ac-a0b8-1234abcd/picturemode/state", "映画"},
    };
    EXPECT_EQ(s, expected);
}

TEST(HaDiscovery, CommandsFromTheBroker) {
    const Picture p = picture();
    const std::string mon = kRoot + "/10ac-a0b8-1234abcd/";
    struct Row {
        std::string topic;
        std::string payload;
        MonitorWrite write;
    };
    const std::vector<Row> writes = {
        {mon + "brightness/set", "70", {"10ac-a0b8-1234abcd", 16, 70}},
        {mon + "brightness/set", "70.0", {"10ac-a0b8-1234abcd", 16, 70}},
        // Above the maximum: passed on, for the write to refuse as it refuses a phone's.
        {mon + "contrast/set", "300", {"10ac-a0b8-1234abcd", 18, 300}},
        {mon + "input/set", "DisplayPort 1", {"10ac-a0b8-1234abcd", 96, 15}},
        {mon + "picturemode/set", "映画", {"10ac-a0b8-1234abcd", 220, 2}},
        {mon + "mute/set", "on", {"10ac-a0b8-1234abcd", 141, 1}},
        // A monitor not in the picture yet: a number goes to the write, which finds it or refuses.
        {kRoot + "/0000-0000-00000000/brightness/set", "1", {"0000-0000-00000000", 16, 1}},
    };
    for (const auto& row : writes) {
        const auto c = parseCommand(p, row.topic, row.payload);
        ASSERT_TRUE(std::holds_alternative<MonitorWrite>(c)) << row.topic << " " << row.payload;
        EXPECT_EQ(std::get<MonitorWrite>(c), row.write) << row.topic;
    }

    const auto volume = std::get<Command>(parseCommand(p, kRoot + "/computer/volume/set", "55"));
    EXPECT_EQ(volume.op, "macVolume");
    EXPECT_EQ(volume.value, 55);
    const auto awake = std::get<Command>(parseCommand(p, kRoot + "/computer/keepawake/set", "ON"));
    EXPECT_EQ(awake.op, "keepAwake");
    EXPECT_EQ(awake.on, true);
    EXPECT_EQ(std::get<Command>(parseCommand(p, kRoot + "/computer/mute/set", "OFF")).on, false);
    EXPECT_EQ(std::get<Command>(parseCommand(p, kRoot + "/computer/displaysleep/set", "PRESS")).op, "displaySleep");

    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {mon + "brightness/set", "bright"},
             {mon + "brightness/set", "70.5"},
             {mon + "input/set", "VGA 1"},
             {mon + "warmth/set", "1"},
             {kRoot + "/0000-0000-00000000/input/set", "HDMI 1"},
             {kRoot + "/computer/volume/set", "101"},
             {kRoot + "/computer/mute/set", "maybe"},
             {kRoot + "/computer/volume/state", "1"},
             {"kestrovane/another-computer/computer/volume/set", "1"},
             {mon + "brightness/extra/set", "1"},
         }) {
        EXPECT_TRUE(std::holds_alternative<Unusable>(parseCommand(p, topic, payload))) << topic << " " << payload;
    }
}

TEST(HaDiscovery, ScenesAreButtonsAndKeepingSettingsIsAMonitorsSwitch) {
    Picture p = picture();
    p.scenes = {"Movie night", "映画"};
    p.displays[0].keepSettings = false;
    // Readable where the name allows, the hash keeping apart names that differ elsewhere.
    EXPECT_EQ(sceneKey("Movie night"), "movie_night_22b1cb59");
    EXPECT_EQ(sceneKey("映画"), "0b6ca5b3");
    // Cut at 24 characters, never ending in "_" before the hash.
    EXPECT_EQ(sceneKey("Evening, all monitors at 20 %"), "evening_all_monitors_at_ab3bcedb");
    EXPECT_NE(sceneKey("映画"), sceneKey("夜"));

    const auto c = configs(p);
    const json& movie = c.at("homeassistant/button/" + kNode + "/scene_movie_night_22b1cb59/config");
    EXPECT_EQ(movie["name"], "Scene Movie night");
    EXPECT_EQ(movie["command_topic"], kRoot + "/scene/movie_night_22b1cb59/set");
    EXPECT_EQ(movie["device"]["identifiers"], json::array({kNode}));  // the computer's device
    EXPECT_TRUE(c.contains("homeassistant/button/" + kNode + "/scene_0b6ca5b3/config"));
    const json& keep = c.at("homeassistant/switch/" + kNode + "/10ac-a0b8-1234abcd_keepsettings/config");
    EXPECT_EQ(keep["command_topic"], kRoot + "/10ac-a0b8-1234abcd/keepsettings/set");
    EXPECT_EQ(keep["device"]["identifiers"], json::array({kNode + "_10ac-a0b8-1234abcd"}));
    EXPECT_EQ(states(p).at(kRoot + "/10ac-a0b8-1234abcd/keepsettings/state"), "OFF");
    // A helper that does not say whether a monitor keeps its settings offers no switch.
    EXPECT_FALSE(
        configs(picture()).contains("homeassistant/switch/" + kNode + "/10ac-a0b8-1234abcd_keepsettings/config"));

    const auto apply = std::get<Command>(parseCommand(p, kRoot + "/scene/0b6ca5b3/set", "PRESS"));
    EXPECT_EQ(apply.op, "sceneApply");
    EXPECT_EQ(apply.name, "映画");
    const auto on = std::get<Command>(parseCommand(p, kRoot + "/10ac-a0b8-1234abcd/keepsettings/set", "ON"));
    EXPECT_EQ(on.op, "keepSettings");
    EXPECT_EQ(on.display, "10ac-a0b8-1234abcd");
    EXPECT_EQ(on.on, true);
    // Left to the command to refuse, as a phone's is refused.
    EXPECT_EQ(std::get<Command>(parseCommand(p, kRoot + "/0000-0000-00000000/keepsettings/set", "OFF")).display,
              "0000-0000-00000000");
    EXPECT_TRUE(std::holds_alternative<Unusable>(parseCommand(p, kRoot + "/scene/deadbeef/set", "PRESS")));
    EXPECT_TRUE(
        std::holds_alternative<Unusable>(parseCommand(p, kRoot + "/10ac-a0b8-1234abcd/keepsettings/set", "maybe")));
}

}  // namespace
}  // namespace kestrovane::mqtt
