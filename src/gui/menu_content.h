#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/monitor_controls.h"
#include "pairing/pair_store.h"

class QLabel;
class QCheckBox;
class QVBoxLayout;
class QTimer;

namespace kestrovane {

// What the panel shows and what its controls do. The tray application adapts the helper's
// services to it; tests give it fakes.
class MenuModel {
public:
    struct Status {
        // Made from the first few fields, the others keeping their defaults.
        Status(bool isRunning = false, std::optional<std::string> error = std::nullopt,
               std::optional<std::string> whyNotAdvertised = std::nullopt, std::optional<int> takenPort = std::nullopt,
               int listeningPort = 0)
            : running(isRunning),
              lastError(std::move(error)),
              notAdvertised(std::move(whyNotAdvertised)),
              portTaken(takenPort),
              port(listeningPort) {}

        bool running = false;
        std::optional<std::string> lastError;
        // Why phones cannot find the helper by DNS-SD while it runs; absent when it is advertised.
        std::optional<std::string> notAdvertised;
        // The port asked for, when another program holds it and the helper listens on `port`.
        std::optional<int> portTaken;
        int port = 0;
    };

    virtual ~MenuModel() = default;

    // Main thread.
    virtual Status status() const = 0;
    virtual std::vector<PairedDevice> devices() const = 0;
    virtual void remove(const std::string& id) = 0;
    virtual bool isKeepingAwake() const = 0;
    virtual void setKeepAwake(bool on) = 0;
    virtual bool loginEnabled() const = 0;
    // Registers or unregisters the login item; failures are the model's to drop.
    virtual void setLoginEnabled(bool on) = 0;
    // Starts a full re-read of the monitors; completion may run on any thread.
    virtual void refresh(std::function<void()> completion) = 0;
    virtual void quit() = 0;

    // Blocks until the display service answers: never called on the main thread.
    virtual std::vector<std::string> displayNames() = 0;
    // Why no monitor is listed, in a sentence for the user; empty when there is nothing to say.
    // Any thread.
    virtual std::string noMonitorsReason() const { return {}; }
};

// The tray panel: server status, monitors, paired phones with their remove buttons, the
// keep-awake and login switches, re-read and quit. Runs on the main thread; call modelChanged()
// there whenever the server's status or the phone list changed.
class MenuContent : public QWidget {
public:
    // Runs a task off the main thread (the monitor names wait for the display queue).
    using Background = std::function<void(std::function<void()>)>;

    static constexpr int kWidth = 300;
    static constexpr int kPadding = 16;
    static constexpr int kSpacing = 12;

    // background defaults to Qt's global thread pool. With controls, each monitor gets its sliders
    // and input menu and the panel the computer's volume.
    explicit MenuContent(MenuModel& model, QWidget* parent = nullptr, Background background = {},
                         MonitorControlsModel* controls = nullptr);
    ~MenuContent() override;

    // Re-reads the status and the phone list.
    void modelChanged();
    // Reloads the monitor names in the background; the result arrives on the main thread.
    void load();

    const std::vector<std::string>& names() const { return names_; }
    MonitorControls* controls() { return controls_.get(); }

    // While the panel is open its controls read the helper's state again this often, so they
    // follow what phones change.
    static constexpr int kFollowIntervalMs = 1500;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setNames(std::vector<std::string> names, std::string reason = {});
    void rebuildMonitors();
    void rebuildPhones();
    void fitToContent();
    // The switches show what is true, whoever changed it (start-up, a phone, a failed change).
    void syncSwitches();

    MenuModel& model_;
    Background background_;
    // Work that finishes off the main thread checks this before touching the panel.
    std::shared_ptr<bool> alive_;
    std::vector<std::string> names_;
    std::string reason_;

    QLabel* dot_ = nullptr;
    QLabel* statusText_ = nullptr;
    QVBoxLayout* monitors_ = nullptr;
    QVBoxLayout* phones_ = nullptr;
    QCheckBox* awake_ = nullptr;
    QCheckBox* login_ = nullptr;

    std::unique_ptr<MonitorControls> controls_;
    QTimer* follow_ = nullptr;
};

}  // namespace kestrovane
