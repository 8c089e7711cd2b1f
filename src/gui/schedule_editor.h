#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "scenes/schedule.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QSpinBox;
class QTimeEdit;

namespace kestrovane {

class SceneBook;

// The schedule rules and the place sun times are computed for, as the panel edits them: the rules
// in order, each deleted on its own; a new rule at a time of day or at sunrise or sunset shifted by
// some minutes, on chosen weekdays, applying a saved scene. Writes the schedule book only (a rule
// applies nothing when it is made). Main thread only.
class ScheduleEditor : public QDialog {
public:
    // `changed` runs after each change stored, so that the timer looks at the rules again.
    ScheduleEditor(ScheduleBook& book, SceneBook& scenes, std::function<void()> changed, QWidget* parent = nullptr);

    // The rule the "add" fields now describe.
    ScheduleRule drafted() const;
    // Appends the drafted rule; false, with the reason on the status line, when it cannot be one
    // or was not stored.
    bool add();
    // Removes the rule at this row of the list.
    bool removeAt(int row);
    // Stores the place fields: the user's own place, or none (from the system's time zone).
    bool storePlace();

    // A rule as the list shows it: "月火水木金 08:30 → 「Work」".
    static QString describe(const ScheduleRule& rule);

private:
    void reload();
    void tell(const QString& text);

    ScheduleBook& book_;
    SceneBook& scenes_;
    std::function<void()> changed_;

    QListWidget* rules_ = nullptr;
    QComboBox* scene_ = nullptr;
    QComboBox* at_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QSpinBox* shift_ = nullptr;
    std::vector<QCheckBox*> days_;
    QCheckBox* ownPlace_ = nullptr;
    QDoubleSpinBox* latitude_ = nullptr;
    QDoubleSpinBox* longitude_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace kestrovane
