#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ddc/ddc_link.h"
#include "gui/latest_writer.h"
#include "protocol/wire.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QLabel;
class QSlider;

namespace kestrovane {

class SceneBook;
class ScheduleBook;

// What the panel's monitor and sound controls read and change. The tray adapts the display
// service and the computer's controls to it; tests give it fakes.
class MonitorControlsModel {
public:
    struct Snapshot {
        std::vector<DisplayState> displays;
        std::optional<int> volume;
        std::optional<bool> muted;
        // The saved scenes' names, in saved order.
        std::vector<std::string> scenes;
        // VCP writes sent to each monitor (by id) since the helper started: a monitor's settings
        // memory wears with every write.
        std::map<std::string, std::uint64_t> writes;
        // Failed DDC/CI attempts of each monitor (by id) since the helper started, by kind.
        std::map<std::string, ReplyFaultCounts> faults;
        // The next schedule event: its moment (seconds since 1970, UTC) and the scene it applies.
        struct Next {
            double at = 0;
            std::string scene;
            friend bool operator==(const Next&, const Next&) = default;
        };
        std::optional<Next> nextSchedule;
    };

    virtual ~MonitorControlsModel() = default;

    // What the helper knows now, from its caches and the sound server. Blocks: never called on
    // the main thread.
    virtual Snapshot read() = 0;
    // Writes one VCP value; done runs once, on any thread, with the error text when it failed.
    virtual void set(const std::string& display, std::int64_t code, std::int64_t value,
                     std::function<void(std::optional<std::string> error)> done) = 0;
    // Reads every monitor's values again, so that the panel shows what the monitors report;
    // done runs on any thread.
    virtual void reread(std::function<void()> done) = 0;
    // The computer's output. Block: never called on the main thread.
    virtual bool setVolume(int percent) = 0;
    virtual bool setMuted(bool on) = 0;
    // The same as a phone's "sceneApply", "setAll" and "keepSettings"; done runs once, on any
    // thread, with the error text when it failed.
    virtual void applyScene(const std::string& name, std::function<void(std::optional<std::string> error)> done) = 0;
    virtual void setAll(std::int64_t code, std::int64_t percent,
                        std::function<void(std::optional<std::string> error)> done) = 0;
    virtual void setKeepSettings(const std::string& display, bool on,
                                 std::function<void(std::optional<std::string> error)> done) = 0;
    // Where the panel edits scenes and schedule rules (storing them, applying nothing). nullptr:
    // the panel offers no editing.
    virtual SceneBook* sceneBook() { return nullptr; }
    virtual ScheduleBook* scheduleBook() { return nullptr; }
    // The rules, the place or a scene's name changed from the panel: the schedule timer looks
    // again. Main thread.
    virtual void schedulesChanged() {}
};

// The controls under each monitor of the panel (brightness, contrast and speaker volume sliders
// when the monitor declares them, its input sources, "switch back to this computer") and the
// computer's own volume and mute. Main thread only.
//
// Each slider and menu writes through its own LatestWriter: one write in flight per control, the
// last value always written. Once a control's writes have settled the monitors are read again and
// the control shows what the monitor reports; until then, new snapshots leave it where the user
// put it.
class MonitorControls {
public:
    using Background = std::function<void(std::function<void()>)>;

    // structureChanged: the monitors or what they declare changed, so the blocks must be made
    // again (the panel calls monitorBlock for each monitor then).
    MonitorControls(MonitorControlsModel& model, Background background, std::function<void()> structureChanged);
    ~MonitorControls();

    MonitorControls(const MonitorControls&) = delete;
    MonitorControls& operator=(const MonitorControls&) = delete;

    // Reads a new snapshot in the background; it arrives on the main thread. A read asked for
    // while one runs is made once that one is done.
    void reload();

    // The controls of the monitor shown at this place in the panel under this name, or nullptr
    // when the snapshot knows no such monitor or it declares nothing the panel can change.
    QWidget* monitorBlock(std::size_t index, const std::string& name, QWidget* parent);
    // The computer's volume slider and mute switch.
    QWidget* computerBlock(QWidget* parent);
    // What acts on every monitor at once: a button per saved scene, and with two or more monitors
    // an "all monitors" slider for brightness (and contrast when every monitor has it); with a
    // scene book, the buttons that open the scene and schedule editors, and the next scheduled
    // scene. nullptr when there is nothing of these.
    QWidget* everydayBlock(QWidget* parent);

    // The all-monitors slider's position: the average of each monitor's value as a share of its
    // own maximum (0-100), over the monitors that have the control and reported it.
    static std::optional<int> averageShare(const std::vector<DisplayState>& displays, std::int64_t code);
    // The monitors the all-monitors sliders act on: those with brightness.
    static std::size_t monitorsWith(const std::vector<DisplayState>& displays, std::int64_t code);

    const MonitorControlsModel::Snapshot& snapshot() const { return snapshot_; }

    // Opens the scene editor on this scene (the first when empty), or the schedule editor. The
    // dialog is the panel's until it is closed.
    QWidget* editScenes(const std::string& scene = {});
    QWidget* editSchedules();

    // The slider codes, in the order they are shown.
    static constexpr std::int64_t kSliderCodes[] = {16, 18, 98};

private:
    struct Block;
    using Key = std::pair<std::string, std::int64_t>;

    void apply(MonitorControlsModel::Snapshot snapshot);
    void update(Block& block, const DisplayState& state);
    void updateComputer();
    LatestWriter& writerFor(const std::string& display, std::int64_t code);
    LatestWriter& volumeWriter();
    // Runs task on the main thread if the controls still exist by then.
    static void onMain(std::weak_ptr<bool> alive, std::function<void()> task);
    // What the blocks were made from: the monitors and the controls each one declares.
    static std::string shape(const MonitorControlsModel::Snapshot& snapshot);
    void updateAll();

    MonitorControlsModel& model_;
    Background background_;
    std::function<void()> structureChanged_;
    std::shared_ptr<bool> alive_;

    MonitorControlsModel::Snapshot snapshot_;
    std::string shape_;
    bool reading_ = false;
    bool readAgain_ = false;

    std::vector<std::unique_ptr<Block>> blocks_;
    std::map<Key, std::unique_ptr<LatestWriter>> writers_;
    std::unique_ptr<LatestWriter> volumeWriter_;
    std::map<std::int64_t, QPointer<QSlider>> allSliders_;
    QPointer<QLabel> nextSchedule_;
    QPointer<QWidget> editor_;
    QPointer<QSlider> volume_;
    QPointer<QCheckBox> mute_;
    bool muteInFlight_ = false;
};

}  // namespace kestrovane
