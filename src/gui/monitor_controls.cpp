#include "gui/monitor_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "capabilities/vcp.h"
#include "gui/scene_editor.h"
#include "gui/schedule_editor.h"
#include "gui/ui_style.h"

namespace kestrovane {

namespace {

QString sliderLabel(std::int64_t code) {
    switch (code) {
        case VCP::brightness:
            return QCoreApplication::translate("MonitorControls", "明るさ");
        case VCP::contrast:
            return QCoreApplication::translate("MonitorControls", "コントラスト");
        case VCP::volume:
            return QCoreApplication::translate("MonitorControls", "スピーカーの音量");
        default:
            return QString::number(code);
    }
}

const char* sliderName(std::int64_t code) {
    switch (code) {
        case VCP::brightness:
            return "brightnessSlider";
        case VCP::contrast:
            return "contrastSlider";
        case VCP::volume:
            return "speakerVolumeSlider";
        default:
            return "slider";
    }
}

QLabel* caption(const QString& content, QWidget* parent) {
    auto* l = new QLabel(content, parent);
    l->setFont(ui::calloutFont());
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A row of a caption, a slider and the number it stands at.
QSlider* sliderRow(QVBoxLayout* into, QWidget* parent, const QString& text, const char* name, int width) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = caption(text, parent);
    label->setFixedWidth(width);
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(name));
    slider->setRange(0, 100);
    slider->setPageStep(10);
    auto* number = caption(QString(), parent);
    number->setObjectName(QString::fromLatin1(name) + QStringLiteral("Value"));
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    number->setMinimumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("100")));
    QObject::connect(slider, &QSlider::valueChanged, number, [number](int v) { number->setNum(v); });
    label->setBuddy(slider);
    row->addWidget(label);
    row->addWidget(slider, 1);
    row->addWidget(number);
    into->addLayout(row);
    return slider;
}

const DisplayState* find(const std::vector<DisplayState>& displays, std::size_t index, const std::string& name) {
    if (index < displays.size() && displays[index].name == name) return &displays[index];
    for (const DisplayState& d : displays) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

// The input sources the menu offers: those the monitor declares, and the current one when it is
// not among them, so the menu never shows a source the monitor is not on.
std::vector<std::int64_t> inputChoices(const DisplayState& state) {
    std::vector<std::int64_t> choices;
    for (const std::int64_t v : state.choices(VCP::input)) {
        if (std::find(choices.begin(), choices.end(), v & 0xFF) == choices.end()) choices.push_back(v & 0xFF);
    }
    if (const auto current = state.value(VCP::input)) {
        if (std::find(choices.begin(), choices.end(), *current & 0xFF) == choices.end()) {
            choices.push_back(*current & 0xFF);
        }
    }
    return choices;
}

// The monitor's label of an input source; the made-up name of an unlisted one in the user's
// language.
QString inputLabel(std::int64_t value) {
    const std::string label = VCP::inputName(value);
    if (label.rfind("入力 ", 0) == 0) {
        const QString hex = QString::number(value & 0xFF, 16).rightJustified(2, QLatin1Char('0')).toUpper();
        return QCoreApplication::translate("MonitorControls", "入力 %1").arg(hex);
    }
    return QString::fromStdString(label);
}

bool offersInput(const DisplayState& state) {
    return !inputChoices(state).empty();
}

}  // namespace

struct MonitorControls::Block {
    std::string id;
    QPointer<QWidget> root;
    std::map<std::int64_t, QPointer<QSlider>> sliders;
    QPointer<QComboBox> input;
    QPointer<QPushButton> back;
    QPointer<QCheckBox> keep;
    QPointer<QLabel> silent;  // shown while the monitor does not answer
};

MonitorControls::MonitorControls(MonitorControlsModel& model, Background background,
                                 std::function<void()> structureChanged)
    : model_(model),
      background_(std::move(background)),
      structureChanged_(std::move(structureChanged)),
      alive_(std::make_shared<bool>(true)) {}

MonitorControls::~MonitorControls() {
    // An editor's callbacks reach these controls.
    delete editor_.data();
}

void MonitorControls::onMain(std::weak_ptr<bool> alive, std::function<void()> task) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, task = std::move(task)] {
            if (alive.lock()) task();
        },
        Qt::QueuedConnection);
}

void MonitorControls::reload() {
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    MonitorControlsModel* model = &model_;
    std::weak_ptr<bool> alive = alive_;
    background_([this, model, alive] {
        MonitorControlsModel::Snapshot snapshot = model->read();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, snapshot = std::move(snapshot)]() mutable {
                if (!alive.lock()) return;
                reading_ = false;
                apply(std::move(snapshot));
                if (readAgain_) {
                    readAgain_ = false;
                    reload();
                }
            },
            Qt::QueuedConnection);
    });
}

std::string MonitorControls::shape(const MonitorControlsModel::Snapshot& snapshot) {
    std::string out;
    for (const DisplayState& d : snapshot.displays) {
        out += d.id + '\x1f' + d.name + '\x1f';
        for (const std::int64_t code : kSliderCodes) out += d.has(code) ? '1' : '0';
        for (const std::int64_t v : inputChoices(d)) out += std::to_string(v) + ',';
        out += d.macInput ? '+' : '-';
        out += '\x1e';
    }
    // A scene saved or deleted elsewhere brings its button or takes it away.
    for (const std::string& scene : snapshot.scenes) out += scene + '\x1d';
    return out;
}

std::optional<int> MonitorControls::averageShare(const std::vector<DisplayState>& displays, std::int64_t code) {
    double sum = 0;
    int count = 0;
    for (const DisplayState& d : displays) {
        const auto value = d.value(code);
        const std::int64_t max = d.maxValue(code);
        if (!d.has(code) || !value || max <= 0) continue;
        sum += 100.0 * static_cast<double>(std::clamp<std::int64_t>(*value, 0, max)) / static_cast<double>(max);
        ++count;
    }
    if (count == 0) return std::nullopt;
    return static_cast<int>(std::lround(sum / count));
}

std::size_t MonitorControls::monitorsWith(const std::vector<DisplayState>& displays, std::int64_t code) {
    return static_cast<std::size_t>(
        std::count_if(displays.begin(), displays.end(), [code](const DisplayState& d) { return d.has(code); }));
}

void MonitorControls::apply(MonitorControlsModel::Snapshot snapshot) {
    snapshot_ = std::move(snapshot);
    updateComputer();
    std::string shape = MonitorControls::shape(snapshot_);
    if (shape != shape_) {
        shape_ = std::move(shape);
        blocks_.clear();
        if (structureChanged_) structureChanged_();
        return;
    }
    std::erase_if(blocks_, [](const std::unique_ptr<Block>& b) { return b->root.isNull(); });
    for (auto& block : blocks_) {
        for (const DisplayState& state : snapshot_.displays) {
            if (state.id == block->id) update(*block, state);
        }
    }
    updateAll();
}

void MonitorControls::updateAll() {
    if (nextSchedule_) {
        const auto& next = snapshot_.nextSchedule;
        nextSchedule_->setVisible(next.has_value());
        if (next) {
            const QDateTime at = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(next->at)).toLocalTime();
            // A weekday only when it is not today, as one reads a clock.
            const QString when = at.date() == QDate::currentDate()
                                     ? QLocale().toString(at.time(), QStringLiteral("HH:mm"))
                                     : QLocale().toString(at, QStringLiteral("ddd HH:mm"));
            nextSchedule_->setText(QCoreApplication::translate("MonitorControls", "次の予定: %1 に「%2」")
                                       .arg(when, QString::fromStdString(next->scene)));
        }
    }
    for (auto& [code, slider] : allSliders_) {
        if (!slider || slider->isSliderDown()) continue;
        if (auto it = writers_.find({std::string(), code}); it != writers_.end() && it->second->busy()) continue;
        const QSignalBlocker quiet(slider);
        const auto share = averageShare(snapshot_.displays, code);
        slider->setValue(share.value_or(0));
        if (auto* number = slider->parentWidget()->findChild<QLabel*>(slider->objectName() + QStringLiteral("Value"))) {
            if (share) {
                number->setNum(*share);
            } else {
                number->clear();
            }
        }
    }
}

void MonitorControls::update(Block& block, const DisplayState& state) {
    for (auto& [code, slider] : block.sliders) {
        if (!slider || slider->isSliderDown()) continue;
        if (auto it = writers_.find({block.id, code}); it != writers_.end() && it->second->busy()) continue;
        const QSignalBlocker quiet(slider);
        slider->setMaximum(static_cast<int>(std::clamp<std::int64_t>(state.maxValue(code), 1, 65535)));
        slider->setValue(static_cast<int>(state.value(code).value_or(0)));
        // The number beside it follows valueChanged, which the blocker held back.
        if (auto* number = slider->parentWidget()->findChild<QLabel*>(slider->objectName() + QStringLiteral("Value"))) {
            number->setNum(slider->value());
        }
    }
    if (block.input) {
        const auto it = writers_.find({block.id, VCP::input});
        if (it == writers_.end() || !it->second->busy()) {
            const QSignalBlocker quiet(block.input);
            const auto current = state.value(VCP::input);
            block.input->setCurrentIndex(
                current ? block.input->findData(QVariant::fromValue<qlonglong>(*current & 0xFF)) : -1);
        }
    }
    if (block.root) {
        QStringList details;
        if (const auto writes = snapshot_.writes.find(block.id); writes != snapshot_.writes.end()) {
            details << QCoreApplication::translate("MonitorControls", "このモニターへの書き込み: %1 回（起動してから）")
                           .arg(static_cast<qulonglong>(writes->second));
        }
        // What went wrong talking to it, by kind: tells a loose cable (no answer) from a noisy bus
        // (checksums) from a monitor that is busy (empty replies).
        if (const auto faults = snapshot_.faults.find(block.id);
            faults != snapshot_.faults.end() && faults->second.total() > 0) {
            const ReplyFaultCounts& f = faults->second;
            details << QCoreApplication::translate("MonitorControls",
                                                   "うまくいかなかった試み: 応答なし %1、空の返事 %2、"
                                                   "チェックサム違い %3、別の返事 %4")
                           .arg(static_cast<qulonglong>(f.noAnswer))
                           .arg(static_cast<qulonglong>(f.nullReply))
                           .arg(static_cast<qulonglong>(f.badChecksum))
                           .arg(static_cast<qulonglong>(f.otherReply));
        }
        block.root->setToolTip(details.join(QLatin1Char('\n')));
    }
    if (block.silent) block.silent->setVisible(state.status.has_value());
    if (block.keep) {
        const QSignalBlocker quiet(block.keep);
        block.keep->setChecked(state.keepSettings.value_or(true));
    }
    if (block.back) {
        const bool onThisComputer =
            state.macInput && state.value(VCP::input) && (*state.value(VCP::input) & 0xFF) == (*state.macInput & 0xFF);
        block.back->setEnabled(!onThisComputer);
    }
}

LatestWriter& MonitorControls::writerFor(const std::string& display, std::int64_t code) {
    auto& writer = writers_[{display, code}];
    if (!writer) {
        writer = std::make_unique<LatestWriter>(
            // Completions come from other threads, possibly after the panel is gone: they touch
            // nothing of it until they are back on the main thread and it is still alive.
            [this, display, code](std::int64_t value, std::function<void()> done) {
                auto settled = [alive = std::weak_ptr<bool>(alive_),
                                done = std::move(done)](std::optional<std::string>) { onMain(alive, done); };
                // No monitor named: the all-monitors slider, a share of each monitor's maximum.
                if (display.empty()) {
                    model_.setAll(code, value, std::move(settled));
                } else {
                    model_.set(display, code, value, std::move(settled));
                }
            },
            [this] {
                // Show what the monitor reports now, which may differ from what was written.
                model_.reread([this, alive = std::weak_ptr<bool>(alive_)] { onMain(alive, [this] { reload(); }); });
            });
    }
    return *writer;
}

LatestWriter& MonitorControls::volumeWriter() {
    if (!volumeWriter_) {
        volumeWriter_ = std::make_unique<LatestWriter>(
            [this](std::int64_t value, std::function<void()> done) {
                MonitorControlsModel* model = &model_;
                background_([alive = std::weak_ptr<bool>(alive_), model, value, done = std::move(done)] {
                    model->setVolume(static_cast<int>(value));
                    onMain(alive, done);
                });
            },
            [this] { reload(); });
    }
    return *volumeWriter_;
}

QWidget* MonitorControls::monitorBlock(std::size_t index, const std::string& name, QWidget* parent) {
    std::erase_if(blocks_, [](const std::unique_ptr<Block>& b) { return b->root.isNull(); });
    const DisplayState* state = find(snapshot_.displays, index, name);
    if (!state) return nullptr;
    const bool anySlider = std::any_of(std::begin(kSliderCodes), std::end(kSliderCodes),
                                       [&](std::int64_t code) { return state->has(code); });
    if (!anySlider && !offersInput(*state) && !state->macInput) return nullptr;

    const QString monitor = QString::fromStdString(state->name);
    auto block = std::make_unique<Block>();
    block->id = state->id;
    auto* root = new QWidget(parent);
    root->setObjectName(QStringLiteral("monitorControls:") + QString::fromStdString(state->id));
    root->setAccessibleName(QCoreApplication::translate("MonitorControls", "%1 の設定").arg(monitor));
    block->root = root;
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    // The same words as the state's reason, which phones show: it is asked again at a refresh.
    auto* silent = new QLabel(
        QCoreApplication::translate("MonitorControls", "モニターが応答しなくなりました。更新すると再試行します"), root);
    silent->setObjectName(QStringLiteral("notAnswering"));
    silent->setFont(ui::calloutFont());
    silent->setTextFormat(Qt::PlainText);
    silent->setWordWrap(true);
    silent->setVisible(false);
    column->addWidget(silent);
    block->silent = silent;

    int captionWidth = 0;
    for (const std::int64_t code : kSliderCodes) {
        captionWidth = std::max(captionWidth, QFontMetrics(ui::calloutFont()).horizontalAdvance(sliderLabel(code)));
    }
    captionWidth = std::max(
        captionWidth,
        QFontMetrics(ui::calloutFont()).horizontalAdvance(QCoreApplication::translate("MonitorControls", "入力")));
    captionWidth += 8;

    const std::string id = state->id;
    for (const std::int64_t code : kSliderCodes) {
        if (!state->has(code)) continue;
        QSlider* slider = sliderRow(column, root, sliderLabel(code), sliderName(code), captionWidth);
        slider->setProperty("display", QString::fromStdString(id));
        slider->setAccessibleName(QStringLiteral("%1 %2").arg(monitor, sliderLabel(code)));
        slider->setAccessibleDescription(
            QCoreApplication::translate("MonitorControls", "モニターの%1を変えます").arg(sliderLabel(code)));
        QObject::connect(slider, &QSlider::valueChanged, root,
                         [this, id, code](int value) { writerFor(id, code).submit(value); });
        block->sliders[code] = slider;
    }

    if (offersInput(*state)) {
        auto* row = new QHBoxLayout;
        auto* label = caption(QCoreApplication::translate("MonitorControls", "入力"), root);
        label->setFixedWidth(captionWidth);
        auto* menu = new QComboBox(root);
        menu->setObjectName(QStringLiteral("inputMenu"));
        menu->setProperty("display", QString::fromStdString(id));
        menu->setFont(ui::calloutFont());
        menu->setAccessibleName(
            QStringLiteral("%1 %2").arg(monitor, QCoreApplication::translate("MonitorControls", "入力")));
        menu->setAccessibleDescription(QCoreApplication::translate("MonitorControls", "モニターが映す入力を選びます"));
        for (const std::int64_t v : inputChoices(*state)) {
            menu->addItem(inputLabel(v), QVariant::fromValue<qlonglong>(v));
        }
        label->setBuddy(menu);
        row->addWidget(label);
        row->addWidget(menu, 1);
        column->addLayout(row);
        QObject::connect(menu, &QComboBox::activated, root, [this, id, menu](int chosen) {
            if (chosen >= 0) writerFor(id, VCP::input).submit(menu->itemData(chosen).toLongLong());
        });
        block->input = menu;
    }

    if (state->macInput) {
        auto* back = new QPushButton(QCoreApplication::translate("MonitorControls", "このコンピューターに戻す"), root);
        back->setObjectName(QStringLiteral("switchBackButton"));
        back->setProperty("display", QString::fromStdString(id));
        back->setAccessibleName(QStringLiteral("%1 %2").arg(monitor, back->text()));
        back->setAccessibleDescription(
            QCoreApplication::translate("MonitorControls", "モニターの入力をこのコンピューターのものに切り替えます"));
        const std::int64_t macInput = *state->macInput;
        QObject::connect(back, &QPushButton::clicked, root,
                         [this, id, macInput] { writerFor(id, VCP::input).submit(macInput); });
        auto* row = new QHBoxLayout;
        row->addWidget(back);
        row->addStretch(1);
        column->addLayout(row);
        block->back = back;
    }

    // Monitors forget their settings in standby; the helper writes its own back unless told not to.
    auto* keep = new QCheckBox(QCoreApplication::translate("MonitorControls", "設定を保つ"), root);
    keep->setObjectName(QStringLiteral("keepSettingsSwitch"));
    keep->setProperty("display", QString::fromStdString(id));
    keep->setAccessibleName(QStringLiteral("%1 %2").arg(monitor, keep->text()));
    keep->setAccessibleDescription(QCoreApplication::translate(
        "MonitorControls", "スリープや接続し直しのあと、このアプリで最後に設定した値をモニターに書き戻します"));
    QObject::connect(keep, &QCheckBox::clicked, root, [this, id](bool on) {
        model_.setKeepSettings(id, on, [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::string>) {
            onMain(alive, [this] { reload(); });
        });
    });
    column->addWidget(keep);
    block->keep = keep;

    update(*block, *state);
    blocks_.push_back(std::move(block));
    return root;
}

QWidget* MonitorControls::everydayBlock(QWidget* parent) {
    allSliders_.clear();
    const bool allBrightness = monitorsWith(snapshot_.displays, VCP::brightness) >= 2;
    if (snapshot_.scenes.empty() && !allBrightness) return nullptr;
    auto* root = new QWidget(parent);
    root->setObjectName(QStringLiteral("everydayControls"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    if (!snapshot_.scenes.empty()) {
        auto* grid = new QGridLayout;
        grid->setSpacing(4);
        int at = 0;
        for (const std::string& scene : snapshot_.scenes) {
            auto* button = new QPushButton(QString::fromStdString(scene), root);
            button->setObjectName(QStringLiteral("sceneButton"));
            button->setProperty("scene", QString::fromStdString(scene));
            button->setAccessibleDescription(QCoreApplication::translate("MonitorControls", "この場面の値にします"));
            QObject::connect(button, &QPushButton::clicked, root, [this, scene] {
                model_.applyScene(scene, [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::string>) {
                    onMain(alive, [this] { reload(); });
                });
            });
            grid->addWidget(button, at / 3, at % 3);
            ++at;
        }
        column->addLayout(grid);

        auto* next = caption(QString(), root);
        next->setObjectName(QStringLiteral("nextSchedule"));
        next->setVisible(false);
        column->addWidget(next);
        nextSchedule_ = next;

        if (model_.sceneBook()) {
            auto* row = new QHBoxLayout;
            auto* editScenesButton =
                new QPushButton(QCoreApplication::translate("MonitorControls", "場面を編集…"), root);
            editScenesButton->setObjectName(QStringLiteral("editScenesButton"));
            editScenesButton->setAccessibleDescription(QCoreApplication::translate(
                "MonitorControls", "場面の値、名前を変えたり削除したりします。モニターには書き込みません"));
            QObject::connect(editScenesButton, &QPushButton::clicked, root, [this] { editScenes(); });
            row->addWidget(editScenesButton);
            if (model_.scheduleBook()) {
                auto* editSchedulesButton =
                    new QPushButton(QCoreApplication::translate("MonitorControls", "予定…"), root);
                editSchedulesButton->setObjectName(QStringLiteral("editSchedulesButton"));
                editSchedulesButton->setAccessibleDescription(
                    QCoreApplication::translate("MonitorControls", "決まった時刻や日の出・日の入りに場面を使う予定"));
                QObject::connect(editSchedulesButton, &QPushButton::clicked, root, [this] { editSchedules(); });
                row->addWidget(editSchedulesButton);
            }
            row->addStretch(1);
            column->addLayout(row);
        }
    }

    if (allBrightness) {
        const QString all = QCoreApplication::translate("MonitorControls", "すべてのモニター");
        std::vector<std::int64_t> codes{VCP::brightness};
        // Contrast only when every monitor can follow it.
        if (monitorsWith(snapshot_.displays, VCP::contrast) == snapshot_.displays.size())
            codes.push_back(VCP::contrast);
        int captionWidth = 0;
        for (const std::int64_t code : codes) {
            captionWidth =
                std::max(captionWidth, QFontMetrics(ui::calloutFont()).horizontalAdvance(sliderLabel(code)) + 8);
        }
        auto* heading = caption(all, root);
        heading->setObjectName(QStringLiteral("allMonitorsHeading"));
        column->addWidget(heading);
        for (const std::int64_t code : codes) {
            const std::string name = std::string("allMonitors.") + sliderName(code);
            QSlider* slider = sliderRow(column, root, sliderLabel(code), name.c_str(), captionWidth);
            slider->setRange(0, 100);
            slider->setAccessibleName(QStringLiteral("%1 %2").arg(all, sliderLabel(code)));
            slider->setAccessibleDescription(
                QCoreApplication::translate("MonitorControls",
                                            "すべてのモニターの%1を、それぞれの最大に対する同じ割合にします")
                    .arg(sliderLabel(code)));
            QObject::connect(slider, &QSlider::valueChanged, root,
                             [this, code](int value) { writerFor(std::string(), code).submit(value); });
            allSliders_[code] = slider;
        }
    }
    updateAll();
    return root;
}

QWidget* MonitorControls::editScenes(const std::string& scene) {
    SceneBook* book = model_.sceneBook();
    if (!book) return nullptr;
    delete editor_.data();
    auto* editor = new SceneEditor(*book, model_.scheduleBook(), snapshot_.displays, scene, [this](bool rulesChanged) {
        if (rulesChanged) model_.schedulesChanged();
        reload();
    });
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    editor->show();
    return editor;
}

QWidget* MonitorControls::editSchedules() {
    SceneBook* scenes = model_.sceneBook();
    ScheduleBook* book = model_.scheduleBook();
    if (!scenes || !book) return nullptr;
    delete editor_.data();
    auto* editor = new ScheduleEditor(*book, *scenes, [this] {
        model_.schedulesChanged();
        reload();
    });
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    editor->show();
    return editor;
}

QWidget* MonitorControls::computerBlock(QWidget* parent) {
    auto* root = new QWidget(parent);
    root->setObjectName(QStringLiteral("computerControls"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* heading = caption(QCoreApplication::translate("MonitorControls", "このコンピューターの音量"), root);
    heading->setObjectName(QStringLiteral("computerVolumeHeading"));
    column->addWidget(heading);

    auto* row = new QHBoxLayout;
    auto* slider = new QSlider(Qt::Horizontal, root);
    slider->setObjectName(QStringLiteral("computerVolumeSlider"));
    slider->setRange(0, 100);
    slider->setPageStep(10);
    slider->setAccessibleName(QCoreApplication::translate("MonitorControls", "このコンピューターの音量"));
    slider->setAccessibleDescription(
        QCoreApplication::translate("MonitorControls", "このコンピューターの出力の音量を変えます"));
    heading->setBuddy(slider);
    auto* mute = new QCheckBox(QCoreApplication::translate("MonitorControls", "消音"), root);
    mute->setObjectName(QStringLiteral("computerMuteSwitch"));
    mute->setAccessibleName(QCoreApplication::translate("MonitorControls", "このコンピューターを消音"));
    mute->setAccessibleDescription(
        QCoreApplication::translate("MonitorControls", "このコンピューターの出力を消音します"));
    // The number it stands at, as the monitors' sliders have.
    auto* number = caption(QString(), root);
    number->setObjectName(QStringLiteral("computerVolumeSliderValue"));
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    number->setMinimumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("100")));
    QObject::connect(slider, &QSlider::valueChanged, number, [number](int v) { number->setNum(v); });
    row->addWidget(slider, 1);
    row->addWidget(number);
    row->addWidget(mute);
    column->addLayout(row);

    QObject::connect(slider, &QSlider::valueChanged, root, [this](int value) { volumeWriter().submit(value); });
    QObject::connect(mute, &QCheckBox::clicked, root, [this](bool on) {
        muteInFlight_ = true;
        MonitorControlsModel* model = &model_;
        background_([this, alive = std::weak_ptr<bool>(alive_), model, on] {
            model->setMuted(on);
            onMain(alive, [this] {
                muteInFlight_ = false;
                reload();
            });
        });
    });
    volume_ = slider;
    mute_ = mute;
    updateComputer();
    return root;
}

void MonitorControls::updateComputer() {
    if (volume_) {
        volume_->setEnabled(snapshot_.volume.has_value());
        if (!volume_->isSliderDown() && !(volumeWriter_ && volumeWriter_->busy())) {
            const QSignalBlocker quiet(volume_.data());
            volume_->setValue(snapshot_.volume.value_or(0));
            // Without a volume (no sound server) there is no number to show.
            if (auto* number =
                    volume_->parentWidget()->findChild<QLabel*>(QStringLiteral("computerVolumeSliderValue"))) {
                if (snapshot_.volume) {
                    number->setNum(volume_->value());
                } else {
                    number->clear();
                }
            }
        }
    }
    if (mute_) {
        mute_->setEnabled(snapshot_.muted.has_value());
        if (!muteInFlight_) {
            const QSignalBlocker quiet(mute_.data());
            mute_->setChecked(snapshot_.muted.value_or(false));
        }
    }
}

}  // namespace kestrovane
