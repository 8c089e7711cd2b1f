// The panel's monitor and sound controls: what they offer for what a monitor declares, how a
// moving slider reaches the monitor, and how they follow changes made elsewhere.
#include "gui/monitor_controls.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QThreadPool>
#include <future>
#include <tuple>

#include "discovery/monitor_source.h"
#include "display/display_service.h"
#include "fakes/fake_volume.h"
#include "fakes/recording_power.h"
#include "fakes/still_menu_model.h"
#include "gui/latest_writer.h"
#include "gui/menu_content.h"
#include "gui/services_controls_model.h"
#include "host/host_controls.h"
#include "platform/defaults.h"
#include "scenes/scene_runner.h"
#include "sim/simulated_source.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

using Write = std::tuple<std::string, std::int64_t, std::int64_t>;

// Writes wait until the test finishes them, as a slow monitor would keep them waiting.
class FakeControlsModel : public MonitorControlsModel {
public:
    Snapshot read() override {
        ++reads;
        return current;
    }
    void set(const std::string& display, std::int64_t code, std::int64_t value,
             std::function<void(std::optional<std::string>)> done) override {
        writes.emplace_back(display, code, value);
        pending.push_back(std::move(done));
    }
    void reread(std::function<void()> done) override {
        ++rereads;
        done();
    }
    bool setVolume(int percent) override {
        volumeWrites.push_back(percent);
        return true;
    }
    bool setMuted(bool on) override {
        muteWrites.push_back(on);
        return true;
    }
    void applyScene(const std::string& name, std::function<void(std::optional<std::string>)> done) override {
        appliedScenes.push_back(name);
        done(std::nullopt);
    }
    void setAll(std::int64_t code, std::int64_t percent,
                std::function<void(std::optional<std::string>)> done) override {
        allWrites.emplace_back(code, percent);
        pending.push_back(std::move(done));
    }
    void setKeepSettings(const std::string& display, bool on,
                         std::function<void(std::optional<std::string>)> done) override {
        keepWrites.emplace_back(display, on);
        done(std::nullopt);
    }
    // Finishes the oldest write in flight.
    void finishOne() {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(std::nullopt);
    }

    Snapshot current;
    std::vector<Write> writes;
    std::vector<std::function<void(std::optional<std::string>)>> pending;
    std::vector<int> volumeWrites;
    std::vector<bool> muteWrites;
    std::vector<std::string> appliedScenes;
    std::vector<std::pair<std::int64_t, std::int64_t>> allWrites;
    std::vector<std::pair<std::string, bool>> keepWrites;
    int reads = 0;
    int rereads = 0;
};

void inlineBackground(std::function<void()> task) {
    task();
}

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

DisplayState dell() {
    DisplayState d;
    d.id = "10ac-a0b8-31304153";
    d.name = "DELL U2415";
    d.features = {{16, {}}, {18, {}}, {96, {0x0F, 0x11}}};
    d.values = {{"16", 30}, {"18", 50}, {"96", 0x0F}};
    d.maxes = {{"16", 100}, {"18", 100}};
    d.macInput = 0x0F;
    return d;
}

// A monitor that declares neither contrast nor inputs, and whose input for this computer is not
// remembered.
DisplayState lenovo() {
    DisplayState d;
    d.id = "30ae-61ab-00000000";
    d.name = "LEN T24i-10";
    d.features = {{16, {}}, {98, {}}};
    d.values = {{"16", 80}, {"98", 20}};
    d.maxes = {{"16", 100}, {"98", 40}};
    return d;
}

struct Panel {
    explicit Panel(std::vector<DisplayState> displays) {
        controls.current.displays = std::move(displays);
        controls.current.volume = 45;
        controls.current.muted = false;
        for (const auto& d : controls.current.displays) menu.names.push_back(d.name);
        panel = std::make_unique<MenuContent>(menu, nullptr, inlineBackground, &controls);
        panel->load();
        deliver();
    }
    template <typename W>
    W* find(const char* name, const std::string& display = {}) {
        for (W* w : panel->findChildren<W*>(QString::fromLatin1(name))) {
            if (display.empty() || w->property("display").toString().toStdString() == display) return w;
        }
        return nullptr;
    }

    test::StillMenuModel menu;
    FakeControlsModel controls;
    std::unique_ptr<MenuContent> panel;
};

TEST(MonitorControls, EachMonitorOffersWhatItDeclares) {
    Panel p({dell(), lenovo()});
    const std::string a = dell().id;
    const std::string b = lenovo().id;

    ASSERT_NE(p.find<QSlider>("brightnessSlider", a), nullptr);
    EXPECT_EQ(p.find<QSlider>("brightnessSlider", a)->value(), 30);
    EXPECT_EQ(p.find<QSlider>("contrastSlider", a)->value(), 50);
    EXPECT_EQ(p.find<QSlider>("speakerVolumeSlider", a), nullptr);
    ASSERT_NE(p.find<QSlider>("speakerVolumeSlider", b), nullptr);
    EXPECT_EQ(p.find<QSlider>("speakerVolumeSlider", b)->maximum(), 40) << "the monitor's own maximum";
    EXPECT_EQ(p.find<QSlider>("speakerVolumeSlider", b)->value(), 20);
    EXPECT_EQ(p.find<QSlider>("contrastSlider", b), nullptr);
    EXPECT_EQ(p.find<QComboBox>("inputMenu", b), nullptr);
    EXPECT_EQ(p.find<QPushButton>("switchBackButton", b), nullptr) << "no input remembered for this computer";

    // Each monitor's controls come right after its name, before the next monitor's.
    p.panel->show();
    deliver();
    const auto names = p.panel->findChildren<QLabel*>(QStringLiteral("monitorName"));
    ASSERT_EQ(names.size(), 2);
    auto* block = p.panel->findChild<QWidget*>(QStringLiteral("monitorControls:") + QString::fromStdString(a));
    ASSERT_NE(block, nullptr);
    EXPECT_GT(block->y(), names[0]->y());
    EXPECT_LT(block->y() + block->height(), names[1]->y());
    EXPECT_GE(p.panel->height(), p.panel->sizeHint().height()) << "the panel grows with its controls";
    p.panel->hide();

    auto* volume = p.find<QSlider>("computerVolumeSlider");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->value(), 45);
    EXPECT_FALSE(p.find<QCheckBox>("computerMuteSwitch")->isChecked());
    EXPECT_TRUE(p.controls.writes.empty()) << "showing values writes nothing";
    EXPECT_TRUE(p.controls.volumeWrites.empty());
}

TEST(MonitorControls, AMovingSliderKeepsOneWriteInFlightAndWritesTheLastValue) {
    Panel p({dell()});
    const std::string a = dell().id;
    QSlider* slider = p.find<QSlider>("brightnessSlider", a);
    ASSERT_NE(slider, nullptr);

    slider->setSliderDown(true);
    for (int v = 31; v <= 60; ++v) slider->setValue(v);
    EXPECT_EQ(p.controls.writes, (std::vector<Write>{{a, 16, 31}})) << "one write in flight, the rest wait";

    // The monitor answers the first write while the slider is still moving.
    p.controls.finishOne();
    deliver();
    EXPECT_EQ(p.controls.writes.back(), (Write{a, 16, 60})) << "the newest value, not the ones in between";
    for (int v = 61; v <= 70; ++v) slider->setValue(v);
    slider->setSliderDown(false);
    EXPECT_EQ(p.controls.writes.size(), 2u);

    // A snapshot arriving in the middle of the move leaves the slider where the user put it.
    p.panel->load();
    deliver();
    EXPECT_EQ(slider->value(), 70);

    p.controls.finishOne();
    deliver();
    EXPECT_EQ(p.controls.writes, (std::vector<Write>{{a, 16, 31}, {a, 16, 60}, {a, 16, 70}}));
    EXPECT_EQ(p.controls.rereads, 0) << "values still wait to be written";

    // The monitor reports a little less than it was given: the panel shows what it reports.
    p.controls.current.displays[0].values["16"] = 68;
    p.controls.finishOne();
    deliver();
    deliver();
    EXPECT_EQ(p.controls.writes.size(), 3u) << "no backlog once the move has ended";
    EXPECT_EQ(p.controls.rereads, 1);
    EXPECT_EQ(slider->value(), 68);
    EXPECT_EQ(p.panel->findChild<QLabel*>(QStringLiteral("brightnessSliderValue"))->text(), QStringLiteral("68"));
}

TEST(MonitorControls, TheInputMenuListsTheLabelsAndSwitchesBack) {
    DisplayState d = dell();
    d.values["96"] = 0x11;  // showing HDMI 1 now; DisplayPort 1 belongs to this computer
    d.features[2].values = {0x0F, 0x11, 0x1A};
    Panel p({d});
    QComboBox* menu = p.find<QComboBox>("inputMenu", d.id);
    ASSERT_NE(menu, nullptr);
    QStringList labels;
    for (int i = 0; i < menu->count(); ++i) labels << menu->itemText(i);
    EXPECT_EQ(labels,
              (QStringList{QStringLiteral("DisplayPort 1"), QStringLiteral("HDMI 1"), QStringLiteral("入力 1A")}));
    EXPECT_EQ(menu->currentText(), QStringLiteral("HDMI 1"));

    menu->activated(0);
    EXPECT_EQ(p.controls.writes, (std::vector<Write>{{d.id, 96, 0x0F}}));
    p.controls.finishOne();
    deliver();

    QPushButton* back = p.find<QPushButton>("switchBackButton", d.id);
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(back->accessibleName().isEmpty());
    back->click();
    EXPECT_EQ(p.controls.writes.back(), (Write{d.id, 96, 0x0F}));
    p.controls.finishOne();
    deliver();

    // A monitor on an input it does not declare still shows where it is.
    DisplayState odd = dell();
    odd.values["96"] = 0x1B;
    Panel q({odd});
    EXPECT_EQ(q.find<QComboBox>("inputMenu", odd.id)->currentText(), QStringLiteral("USB-C"));
}

TEST(MonitorControls, ControlsFollowChangesMadeByAPhone) {
    Panel p({dell()});
    const std::string a = dell().id;
    p.controls.current.displays[0].values["16"] = 75;
    p.controls.current.displays[0].values["96"] = 0x11;
    p.controls.current.volume = 12;
    p.controls.current.muted = true;

    p.panel->show();  // showing reads again, and keeps reading while open
    deliver();
    EXPECT_EQ(p.find<QSlider>("brightnessSlider", a)->value(), 75);
    EXPECT_EQ(p.find<QComboBox>("inputMenu", a)->currentText(), QStringLiteral("HDMI 1"));
    EXPECT_EQ(p.find<QSlider>("computerVolumeSlider")->value(), 12);
    EXPECT_EQ(p.find<QLabel>("computerVolumeSliderValue")->text(), QStringLiteral("12")) << "the number follows too";
    EXPECT_TRUE(p.find<QCheckBox>("computerMuteSwitch")->isChecked());
    EXPECT_TRUE(p.find<QPushButton>("switchBackButton", a)->isEnabled()) << "the monitor shows another computer";
    EXPECT_TRUE(p.controls.writes.empty()) << "following a change writes nothing back";
    EXPECT_TRUE(p.controls.volumeWrites.empty());
    EXPECT_TRUE(p.controls.muteWrites.empty());

    // A monitor plugged in meanwhile gets its own controls.
    p.controls.current.displays.push_back(lenovo());
    p.menu.names.push_back(lenovo().name);
    p.panel->load();
    deliver();
    EXPECT_NE(p.find<QSlider>("speakerVolumeSlider", lenovo().id), nullptr);
    p.panel->hide();
}

TEST(MonitorControls, TheComputersVolumeAndMuteWriteThroughTheModel) {
    Panel p({});
    QSlider* volume = p.find<QSlider>("computerVolumeSlider");
    ASSERT_NE(volume, nullptr);
    volume->setValue(30);
    deliver();
    EXPECT_EQ(p.controls.volumeWrites, std::vector<int>{30});
    p.find<QCheckBox>("computerMuteSwitch")->click();
    deliver();
    EXPECT_EQ(p.controls.muteWrites, std::vector<bool>{true});

    // Without a readable output there is nothing to move.
    p.controls.current.volume.reset();
    p.controls.current.muted.reset();
    p.panel->load();
    deliver();
    EXPECT_FALSE(volume->isEnabled());
    EXPECT_EQ(p.find<QLabel>("computerVolumeSliderValue")->text(), QString()) << "no number for a volume not read";
    EXPECT_FALSE(p.find<QCheckBox>("computerMuteSwitch")->isEnabled());
}

// Two monitors of different maxima: the all-monitors slider stands at the average share, moves
// them with one write in flight, and scene buttons and keep switches reach the model.
TEST(MonitorControls, TheEverydayRowActsOnEveryMonitorAndFollowsTheScenes) {
    {
        Panel one({dell()});
        EXPECT_EQ(one.panel->findChild<QWidget*>(QStringLiteral("everydayControls")), nullptr)
            << "one monitor and no scene: nothing acts on all";
    }
    Panel p({dell(), lenovo()});
    auto& displays = p.controls.current.displays;
    displays[0].values["16"] = 50;  // of 100
    displays[0].maxes["16"] = 100;
    displays[1].values["16"] = 40;  // of 50
    displays[1].maxes["16"] = 50;
    p.controls.current.scenes = {"Work", "Night"};
    p.panel->load();
    deliver();
    auto* all = p.find<QSlider>("allMonitors.brightnessSlider");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->value(), 65) << "(50% + 80%) / 2";
    EXPECT_EQ(MonitorControls::averageShare(displays, 0x87), std::nullopt) << "no monitor has sharpness";

    all->setSliderDown(true);
    all->setValue(20);
    all->setValue(30);
    EXPECT_EQ(p.controls.allWrites, (std::vector<std::pair<std::int64_t, std::int64_t>>{{16, 20}}));
    p.controls.finishOne();
    deliver();
    EXPECT_EQ(p.controls.allWrites.back(), (std::pair<std::int64_t, std::int64_t>{16, 30}));

    std::vector<std::string> scenes;
    for (auto* b : p.panel->findChildren<QPushButton*>(QStringLiteral("sceneButton"))) {
        scenes.push_back(b->text().toStdString());
    }
    EXPECT_EQ(scenes, (std::vector<std::string>{"Work", "Night"}));
    p.panel->findChildren<QPushButton*>(QStringLiteral("sceneButton")).at(1)->click();
    deliver();
    EXPECT_EQ(p.controls.appliedScenes, std::vector<std::string>{"Night"});

    p.controls.current.writes = {{dell().id, 7}};
    p.panel->load();
    deliver();
    auto* block = p.panel->findChild<QWidget*>(QStringLiteral("monitorControls:") + QString::fromStdString(dell().id));
    ASSERT_NE(block, nullptr);
    EXPECT_NE(block->toolTip().indexOf(QStringLiteral("7")), -1) << block->toolTip().toStdString();
    auto* silent = block->findChild<QLabel*>(QStringLiteral("notAnswering"));
    ASSERT_NE(silent, nullptr);
    EXPECT_TRUE(silent->isHidden()) << "a monitor that answers says nothing of it";

    // One that stopped answering says so in its block; its failed attempts are told by kind.
    p.controls.current.faults = {{dell().id, ReplyFaultCounts{3, 0, 2, 1}}};
    for (auto& d : p.controls.current.displays) {
        if (d.id == dell().id) d.status = "noReply";
    }
    p.panel->load();
    deliver();
    EXPECT_FALSE(silent->isHidden());
    const QString tip = block->toolTip();
    for (const char* part : {"応答なし 3", "空の返事 0", "チェックサム違い 2", "別の返事 1"})
        EXPECT_NE(tip.indexOf(QString::fromUtf8(part)), -1) << part << " in " << tip.toStdString();
    for (auto& d : p.controls.current.displays) d.status.reset();
    p.panel->load();
    deliver();
    EXPECT_TRUE(silent->isHidden()) << "answering again after a refresh";

    auto* keep = p.find<QCheckBox>("keepSettingsSwitch", dell().id);
    ASSERT_NE(keep, nullptr);
    EXPECT_TRUE(keep->isChecked()) << "on unless the monitor says otherwise";
    keep->click();
    deliver();
    EXPECT_EQ(p.controls.keepWrites, (std::vector<std::pair<std::string, bool>>{{dell().id, false}}));
}

TEST(LatestWriter, WritesTheLastValueAfterTheOneInFlight) {
    std::vector<std::int64_t> written;
    std::vector<std::function<void()>> inFlight;
    int settled = 0;
    LatestWriter writer(
        [&](std::int64_t v, std::function<void()> done) {
            written.push_back(v);
            inFlight.push_back(std::move(done));
        },
        [&] { ++settled; });
    writer.submit(1);
    writer.submit(2);
    writer.submit(3);
    EXPECT_TRUE(writer.busy());
    EXPECT_EQ(written, std::vector<std::int64_t>{1});
    inFlight.back()();
    EXPECT_EQ(written, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(settled, 0);
    inFlight.back()();
    EXPECT_FALSE(writer.busy());
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(written.size(), 2u);

    // A write that finishes at once does not stall the next value.
    LatestWriter quick(
        [&](std::int64_t v, std::function<void()> done) {
            written.push_back(v);
            done();
        },
        [&] { ++settled; });
    quick.submit(9);
    quick.submit(10);
    EXPECT_EQ(written, (std::vector<std::int64_t>{1, 3, 9, 10}));
    EXPECT_EQ(settled, 3);
}

// The whole road on a simulated monitor: the panel's slider, the display service's queue and the
// monitor answering DDC/CI byte for byte.
TEST(MonitorControls, ASliderMovedOnASimulatedMonitorWritesItsFinalValue) {
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    SimMonitorConfig config;
    config.name = "Sim 24";
    config.vendor = 0x10ac;
    config.product = 0xa0b8;
    config.serial = 7;
    config.capabilities = "(vcp(10 12 60(0F 11)))";
    config.values = {{0x10, {20, 100}}, {0x12, {50, 100}}, {0x60, {0x0F, 0x12}}};
    SimulatedMonitorSource source({config});
    test::RecordingSleeper sleeper;
    DisplayService displays([&] { return discoverDisplays(source, sleeper); }, defaults);
    test::FakeVolume output;
    test::RecordingPower power;
    HostControls controls(output, power, defaults);
    SceneBook book(defaults);
    SceneRunner scenes(book, displays, &controls);
    ServicesControlsModel model(displays, controls, scenes);

    std::promise<void> ready;
    displays.refresh(false, [&] { ready.set_value(); });
    ready.get_future().wait();

    test::StillMenuModel menu;
    menu.names = {"Sim 24"};
    MenuContent panel(menu, nullptr, {}, &model);
    const auto settle = [&] {
        // Each turn lets every hop between the pool, the display queue and the main loop finish:
        // reading the names waits for everything queued on the display queue.
        for (int i = 0; i < 40; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            (void)displays.displayNames();
            QCoreApplication::processEvents();
        }
    };
    panel.load();
    settle();
    auto* slider = panel.findChild<QSlider*>(QStringLiteral("brightnessSlider"));
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->value(), 20);

    slider->setSliderDown(true);
    for (int v = 21; v <= 64; ++v) slider->setValue(v);
    slider->setSliderDown(false);
    settle();

    std::vector<int> brightnessWrites;
    for (const auto& w : source.monitor(0)->stats().vcpWrites) {
        if (w.code == 0x10) brightnessWrites.push_back(w.value);
    }
    EXPECT_EQ(brightnessWrites, (std::vector<int>{21, 64})) << "the first value, then only the last";
    EXPECT_EQ(source.monitor(0)->currentValue(0x10), 64);
    EXPECT_EQ(slider->value(), 64);
}

}  // namespace
}  // namespace kestrovane
