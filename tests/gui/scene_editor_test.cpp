// Editing scenes and schedule rules from the panel: what the books store afterwards, that nothing
// reaches a monitor or the sound server, and the next scheduled scene in the panel.
#include "gui/scene_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include "fakes/still_menu_model.h"
#include "gui/menu_content.h"
#include "gui/monitor_controls.h"
#include "gui/schedule_editor.h"
#include "platform/defaults.h"
#include "protocol/error_texts.h"
#include "scenes/schedule.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

// Counts every write a panel could make; the editors must make none of them.
class EditingModel : public MonitorControlsModel {
public:
    EditingModel(SceneBook& scenes, ScheduleBook& schedules) : scenes_(scenes), schedules_(schedules) {}
    Snapshot read() override { return current; }
    void set(const std::string&, std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {
        ++writes;
    }
    void reread(std::function<void()> done) override { done(); }
    bool setVolume(int) override {
        ++writes;
        return true;
    }
    bool setMuted(bool) override {
        ++writes;
        return true;
    }
    void applyScene(const std::string&, std::function<void(std::optional<std::string>)>) override { ++writes; }
    void setAll(std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override { ++writes; }
    void setKeepSettings(const std::string&, bool, std::function<void(std::optional<std::string>)>) override {
        ++writes;
    }
    SceneBook* sceneBook() override { return &scenes_; }
    ScheduleBook* scheduleBook() override { return &schedules_; }
    void schedulesChanged() override { ++timerTold; }

    Snapshot current;
    int writes = 0;
    int timerTold = 0;

private:
    SceneBook& scenes_;
    ScheduleBook& schedules_;
};

void inlineBackground(std::function<void()> task) {
    task();
}

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

const std::string kDell = "10ac-a0b8-31304153";

DisplayState dell() {
    DisplayState d;
    d.id = kDell;
    d.name = "DELL U2415";
    d.features = {{16, {}}, {18, {}}, {20, {5, 8, 11}}, {96, {0x0F, 0x11}}};
    d.values = {{"16", 30}, {"18", 50}, {"20", 5}, {"96", 0x0F}};
    d.maxes = {{"16", 100}, {"18", 100}};
    return d;
}

struct Editing {
    Editing() {
        Scene work;
        work.name = "Work";
        work.monitors[kDell] = {{0x10, 30}, {0x14, 5}};
        work.monitors["unplugged-monitor"] = {{0x10, 90}};
        work.volume = 30;
        work.muted = false;
        EXPECT_EQ(scenes.save(work), SceneBook::Result::ok);
        Scene night;
        night.name = "Night";
        night.monitors[kDell] = {{0x10, 10}};
        EXPECT_EQ(scenes.save(night), SceneBook::Result::ok);

        model.current.displays = {dell()};
        model.current.volume = 45;
        model.current.muted = false;
        model.current.scenes = scenes.names();
        menu.names = {"DELL U2415"};
        panel = std::make_unique<MenuContent>(menu, nullptr, inlineBackground, &model);
        panel->load();
        deliver();
    }
    template <typename W>
    W* in(QWidget* root, const char* name, const std::string& display = {}, std::int64_t code = -1) {
        for (W* w : root->findChildren<W*>(QString::fromLatin1(name))) {
            if (!display.empty() && w->property("display").toString().toStdString() != display) continue;
            if (code >= 0 && w->property("code").toLongLong() != code) continue;
            return w;
        }
        return nullptr;
    }
    QWidget* open(const char* button) {
        auto* b = in<QPushButton>(panel.get(), button);
        if (!b) return nullptr;
        b->click();
        deliver();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() &&
                (w->objectName() == QLatin1String("sceneEditor") || w->objectName() == QLatin1String("scheduleEditor")))
                return w;
        }
        return nullptr;
    }

    test::TempDir dir;
    Defaults defaults{dir / "defaults.json"};
    SceneBook scenes{defaults};
    ScheduleBook schedules{defaults};
    test::StillMenuModel menu;
    EditingModel model{scenes, schedules};
    std::unique_ptr<MenuContent> panel;
};

TEST(SceneEditor, ChangesTheStoredValuesAndNameWithoutWritingAnything) {
    Editing e;
    QWidget* editor = e.open("editScenesButton");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(e.in<QComboBox>(editor, "sceneChoice")->currentText(), QStringLiteral("Work"));
    auto* unplugged = e.in<QWidget>(editor, "sceneMonitor", "unplugged-monitor");
    ASSERT_NE(unplugged, nullptr) << "a monitor of the scene that is not connected is still edited";

    auto* brightness = e.in<QSpinBox>(editor, "sceneValue", kDell, 0x10);
    auto* preset = e.in<QComboBox>(editor, "sceneValue", kDell, 0x14);
    auto* away = e.in<QSpinBox>(editor, "sceneValue", "unplugged-monitor", 0x10);
    ASSERT_TRUE(brightness && preset && away);
    EXPECT_EQ(brightness->value(), 30);
    EXPECT_EQ(brightness->maximum(), 100) << "the connected monitor's maximum";
    EXPECT_EQ(preset->count(), 3) << "the presets the monitor lists";
    brightness->setValue(65);
    preset->setCurrentIndex(preset->findData(QVariant::fromValue<qlonglong>(8)));
    away->setValue(70);
    e.in<QSpinBox>(editor, "sceneVolume")->setValue(55);
    auto* mute = e.in<QComboBox>(editor, "sceneMute");
    mute->setCurrentIndex(mute->findData(1));
    e.in<QLineEdit>(editor, "sceneNameField")->setText(QStringLiteral("  Office "));
    e.in<QPushButton>(editor, "saveSceneButton")->click();
    deliver();

    EXPECT_EQ(e.scenes.names(), (std::vector<std::string>{"Office", "Night"})) << "renamed where it stood";
    const auto office = e.scenes.find("Office");
    ASSERT_TRUE(office.has_value());
    EXPECT_EQ(office->monitors.at(kDell), (Scene::Values{{0x10, 65}, {0x14, 8}}));
    EXPECT_EQ(office->monitors.at("unplugged-monitor"), (Scene::Values{{0x10, 70}}));
    EXPECT_EQ(office->volume, 55);
    EXPECT_EQ(office->muted, true);
    // What a restart would read: the settings file, not only the book's memory.
    SceneBook reread(e.defaults);
    EXPECT_EQ(reread.find("Office"), office);

    // A name another scene has is refused with its text, and nothing changes.
    e.in<QLineEdit>(editor, "sceneNameField")->setText(QStringLiteral("Night"));
    e.in<QPushButton>(editor, "saveSceneButton")->click();
    EXPECT_NE(e.in<QLabel>(editor, "sceneEditorStatus")->text().indexOf(QString::fromUtf8(ErrorText::kSceneNameTaken)),
              -1);
    EXPECT_EQ(e.scenes.names(), (std::vector<std::string>{"Office", "Night"}));
    EXPECT_EQ(e.scenes.find("Night")->monitors.at(kDell), (Scene::Values{{0x10, 10}}));

    e.in<QPushButton>(editor, "deleteSceneButton")->click();
    deliver();
    EXPECT_EQ(e.scenes.names(), std::vector<std::string>{"Night"});
    EXPECT_EQ(e.in<QLineEdit>(editor, "sceneNameField")->text(), QStringLiteral("Night")) << "moves to the next";

    EXPECT_EQ(e.model.writes, 0) << "editing a scene writes to no monitor and not to the sound server";
}

TEST(SceneEditor, ARenamedSceneTakesItsScheduleRulesAlong) {
    Editing e;
    ScheduleRule rule;
    rule.at = ScheduleRule::At::sunset;
    rule.minutes = -30;
    rule.scene = "Night";
    ASSERT_TRUE(e.schedules.setRules({rule}));
    SceneEditor editor(e.scenes, &e.schedules, e.model.current.displays, "Night", [&](bool rulesChanged) {
        if (rulesChanged) ++e.model.timerTold;
    });
    e.in<QLineEdit>(&editor, "sceneNameField")->setText(QStringLiteral("Evening"));
    ASSERT_TRUE(editor.save());
    EXPECT_EQ(e.schedules.settings().rules.at(0).scene, "Evening");
    EXPECT_EQ(e.model.timerTold, 1);
    EXPECT_EQ(editor.current(), "Evening");
}

TEST(ScheduleEditor, AddsAndDeletesRulesAndStoresThePlace) {
    Editing e;
    QWidget* editor = e.open("editSchedulesButton");
    ASSERT_NE(editor, nullptr);
    e.in<QComboBox>(editor, "ruleScene")->setCurrentText(QStringLiteral("Night"));
    auto* at = e.in<QComboBox>(editor, "ruleAt");
    at->setCurrentIndex(2);  // sunset
    e.in<QSpinBox>(editor, "ruleShift")->setValue(-30);
    for (QCheckBox* day : editor->findChildren<QCheckBox*>(QStringLiteral("ruleDay"))) {
        const int d = day->property("day").toInt();
        day->setChecked(d != 0 && d != 6);  // weekdays
    }
    e.in<QPushButton>(editor, "addRuleButton")->click();
    deliver();
    ScheduleRule expected;
    expected.at = ScheduleRule::At::sunset;
    expected.minutes = -30;
    expected.days = 62;
    expected.scene = "Night";
    EXPECT_EQ(e.schedules.settings().rules, std::vector<ScheduleRule>{expected});
    EXPECT_EQ(e.in<QListWidget>(editor, "scheduleRules")->count(), 1);
    EXPECT_EQ(e.model.timerTold, 1);

    // No day chosen: not a rule, refused with its text.
    for (QCheckBox* day : editor->findChildren<QCheckBox*>(QStringLiteral("ruleDay"))) day->setChecked(false);
    e.in<QPushButton>(editor, "addRuleButton")->click();
    EXPECT_NE(
        e.in<QLabel>(editor, "scheduleEditorStatus")->text().indexOf(QString::fromUtf8(ErrorText::kBadScheduleRule)),
        -1);
    EXPECT_EQ(e.schedules.settings().rules.size(), 1u);

    auto* own = e.in<QCheckBox>(editor, "ownPlace");
    own->setChecked(true);
    e.in<QDoubleSpinBox>(editor, "latitude")->setValue(35.681);
    e.in<QDoubleSpinBox>(editor, "longitude")->setValue(139.767);
    e.in<QPushButton>(editor, "storePlaceButton")->click();
    ASSERT_TRUE(e.schedules.settings().location.has_value());
    EXPECT_NEAR(e.schedules.settings().location->latitude, 35.681, 1e-9);
    EXPECT_NEAR(e.schedules.settings().location->longitude, 139.767, 1e-9);

    auto* list = e.in<QListWidget>(editor, "scheduleRules");
    list->setCurrentRow(0);
    e.in<QPushButton>(editor, "deleteRuleButton")->click();
    EXPECT_TRUE(e.schedules.settings().rules.empty());
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(e.model.timerTold, 3);
    EXPECT_EQ(e.model.writes, 0) << "a rule applies nothing when it is made";
}

TEST(ScheduleEditor, DescribesARuleAsItsDaysTimeAndScene) {
    ScheduleRule clock;
    clock.minutes = 8 * 60 + 30;
    clock.days = 62;
    clock.scene = "Work";
    ScheduleRule sunset;
    sunset.at = ScheduleRule::At::sunset;
    sunset.minutes = -30;
    sunset.scene = "Night";
    ScheduleRule sunrise;
    sunrise.at = ScheduleRule::At::sunrise;
    sunrise.days = 0x41;
    sunrise.scene = "Morning";
    const std::pair<ScheduleRule, const char*> cases[] = {
        {clock, "月火水木金 08:30 →「Work」"},
        {sunset, "毎日 日の入りの30分前 →「Night」"},
        {sunrise, "日土 日の出 →「Morning」"},
    };
    for (const auto& [rule, text] : cases) EXPECT_EQ(ScheduleEditor::describe(rule), QString::fromUtf8(text));
}

TEST(MonitorControls, ThePanelShowsTheNextScheduledScene) {
    Editing e;
    auto* next = e.in<QLabel>(e.panel.get(), "nextSchedule");
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->isHidden()) << "no rule, no next event";
    const QDateTime soon = QDateTime::currentDateTime().addSecs(60);
    e.model.current.nextSchedule =
        MonitorControlsModel::Snapshot::Next{static_cast<double>(soon.toSecsSinceEpoch()), "Night"};
    e.panel->load();
    deliver();
    next = e.in<QLabel>(e.panel.get(), "nextSchedule");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->isHidden());
    EXPECT_NE(next->text().indexOf(QStringLiteral("「Night」")), -1) << next->text().toStdString();
    EXPECT_NE(next->text().indexOf(soon.time().toString(QStringLiteral("HH:mm"))), -1) << next->text().toStdString();
}

}  // namespace
}  // namespace kestrovane
