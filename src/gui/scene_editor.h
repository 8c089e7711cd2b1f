#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "scenes/scene.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace kestrovane {

class ScheduleBook;

// Where a saved scene is changed without being applied: its values per monitor, the computer's
// volume and mute, its name; and where it is deleted. Only the scene book (and, for a rename, the
// schedule rules that apply the scene) is written: nothing here reaches a monitor, so a scene can
// be prepared for a monitor that is off or not connected. Main thread only.
class SceneEditor : public QDialog {
public:
    // Runs after each change that was stored; `rulesChanged` when a rename moved schedule rules to
    // the new name (their timer must look again).
    using Changed = std::function<void(bool rulesChanged)>;

    // `displays`: the monitors connected now, which give names, maxima and the values a list
    // control offers; a monitor of the scene not among them is shown by its id. `schedules` may
    // be null. Opens on `scene`, or on the first scene when that is not saved.
    SceneEditor(SceneBook& book, ScheduleBook* schedules, std::vector<DisplayState> displays, const std::string& scene,
                Changed changed, QWidget* parent = nullptr);

    // The scene the editor shows, as it was last loaded or stored (empty when there is none).
    const std::string& current() const { return current_; }
    // The scene as the fields now say it, under the name in the name field.
    Scene edited() const;
    // Stores the fields (renaming first when the name was changed). False, with the reason on
    // the status line, when the book refused.
    bool save();
    // Deletes the scene shown and moves to the next one; the dialog closes when none is left.
    bool remove();
    // Shows another saved scene, dropping edits not saved.
    void showScene(const std::string& scene);

private:
    struct Row {
        std::string display;
        std::int64_t code = 0;
        QPointer<QSpinBox> number;  // a continuous control
        QPointer<QComboBox> list;   // a control with listed values
    };

    void fillChoice();
    void tell(const char* phoneText);

    SceneBook& book_;
    ScheduleBook* schedules_;
    std::vector<DisplayState> displays_;
    Changed changed_;
    std::string current_;
    std::vector<Row> rows_;

    QComboBox* choice_ = nullptr;
    QLineEdit* name_ = nullptr;
    QWidget* monitors_ = nullptr;
    QVBoxLayout* monitorsLayout_ = nullptr;
    QSpinBox* volume_ = nullptr;
    QComboBox* mute_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace kestrovane
