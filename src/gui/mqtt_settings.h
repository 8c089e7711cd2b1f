#pragma once

#include <QWidget>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace kestrovane {

// Home automation as the panel sees it. The tray adapts the helper's services to it; tests give
// it a fake. Main thread.
class MqttSettingsModel {
public:
    struct Current {
        std::string url;  // the broker's address, kept while off
        bool on = false;
        std::string status;  // a line on the connection while on
    };

    virtual ~MqttSettingsModel() = default;
    virtual Current current() const = 0;
    // Stores and applies the address and the switch; the reason, with nothing changed, when the
    // address cannot be used.
    virtual std::optional<std::string> apply(const std::string& url, bool on) = 0;
};

// The panel's home-automation block: the broker's address, a switch that turns publishing on and
// off at once (no restart), and the connection's state under them, read again while shown.
class MqttSettings : public QWidget {
public:
    explicit MqttSettings(MqttSettingsModel& model, QWidget* parent = nullptr);

    // Shows what the model says: the switch, the address (unless the user is editing it) and
    // the connection.
    void sync();

    static constexpr int kStatusIntervalMs = 1500;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void turned(bool on);
    void addressEdited();
    void showProblem(const std::string& why);

    MqttSettingsModel& model_;
    QCheckBox* switch_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLabel* status_ = nullptr;
    QTimer* follow_ = nullptr;
    // A refused address stays on screen, with its reason, until the user changes something.
    bool problemShown_ = false;
};

}  // namespace kestrovane
