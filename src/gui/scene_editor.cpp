#include "gui/scene_editor.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "capabilities/vcp.h"
#include "platform/language.h"
#include "protocol/error_texts.h"
#include "scenes/scene_runner.h"
#include "scenes/schedule.h"

namespace kestrovane {

namespace {

Language trayLanguage() {
    return QLocale().language() == QLocale::Japanese ? Language::Japanese : Language::English;
}

QString codeLabel(std::int64_t code) {
    switch (code) {
        case VCP::brightness:
            return QCoreApplication::translate("SceneEditor", "明るさ");
        case VCP::contrast:
            return QCoreApplication::translate("SceneEditor", "コントラスト");
        case VCP::volume:
            return QCoreApplication::translate("SceneEditor", "スピーカーの音量");
        case VCP::sharpness:
            return QCoreApplication::translate("SceneEditor", "シャープネス");
        case VCP::colorPreset:
            return QCoreApplication::translate("SceneEditor", "色の設定");
        case VCP::pictureMode:
            return QCoreApplication::translate("SceneEditor", "画質モード");
        case VCP::input:
            return QCoreApplication::translate("SceneEditor", "入力");
        default:
            return QString::number(code);
    }
}

const DisplayState* connected(const std::vector<DisplayState>& displays, const std::string& id) {
    const auto it = std::find_if(displays.begin(), displays.end(), [&](const DisplayState& d) { return d.id == id; });
    return it == displays.end() ? nullptr : &*it;
}

// The values a list control offers: what the monitor lists, and the scene's own value when the
// monitor does not list it (or is not connected), so the editor never changes a value by showing it.
std::vector<std::int64_t> listChoices(const DisplayState* display, std::int64_t code, std::int64_t value) {
    std::vector<std::int64_t> out;
    if (display) out = display->choices(code);
    const auto same = [&](std::int64_t v) { return code == VCP::input ? (v & 0xFF) == (value & 0xFF) : v == value; };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(value);
    return out;
}

bool isList(const DisplayState* display, std::int64_t code) {
    if (code == VCP::input || code == VCP::colorPreset || code == VCP::pictureMode) return true;
    return display && !display->choices(code).empty();
}

}  // namespace

SceneEditor::SceneEditor(SceneBook& book, ScheduleBook* schedules, std::vector<DisplayState> displays,
                         const std::string& scene, Changed changed, QWidget* parent)
    : QDialog(parent),
      book_(book),
      schedules_(schedules),
      displays_(std::move(displays)),
      changed_(std::move(changed)) {
    setObjectName(QStringLiteral("sceneEditor"));
    setWindowTitle(QCoreApplication::translate("SceneEditor", "場面の編集"));
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    choice_ = new QComboBox(this);
    choice_->setObjectName(QStringLiteral("sceneChoice"));
    choice_->setAccessibleName(QCoreApplication::translate("SceneEditor", "編集する場面"));
    form->addRow(QCoreApplication::translate("SceneEditor", "場面"), choice_);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("sceneNameField"));
    name_->setMaxLength(80);  // the book trims, then allows 40
    name_->setAccessibleName(QCoreApplication::translate("SceneEditor", "場面の名前"));
    form->addRow(QCoreApplication::translate("SceneEditor", "名前"), name_);
    column->addLayout(form);

    monitors_ = new QWidget(this);
    monitorsLayout_ = new QVBoxLayout(monitors_);
    monitorsLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(monitors_);

    auto* computer = new QGroupBox(QCoreApplication::translate("SceneEditor", "このコンピューター"), this);
    auto* computerForm = new QFormLayout(computer);
    volume_ = new QSpinBox(computer);
    volume_->setObjectName(QStringLiteral("sceneVolume"));
    volume_->setRange(-1, 100);
    // The lowest step means the scene leaves the volume as it is.
    volume_->setSpecialValueText(QCoreApplication::translate("SceneEditor", "変えない"));
    volume_->setAccessibleName(QCoreApplication::translate("SceneEditor", "このコンピューターの音量"));
    computerForm->addRow(QCoreApplication::translate("SceneEditor", "音量"), volume_);
    mute_ = new QComboBox(computer);
    mute_->setObjectName(QStringLiteral("sceneMute"));
    mute_->addItem(QCoreApplication::translate("SceneEditor", "変えない"), -1);
    mute_->addItem(QCoreApplication::translate("SceneEditor", "消音する"), 1);
    mute_->addItem(QCoreApplication::translate("SceneEditor", "消音しない"), 0);
    mute_->setAccessibleName(QCoreApplication::translate("SceneEditor", "このコンピューターの消音"));
    computerForm->addRow(QCoreApplication::translate("SceneEditor", "消音"), mute_);
    column->addWidget(computer);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("sceneEditorStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setAccessibleDescription(QCoreApplication::translate("SceneEditor", "保存や削除ができなかった理由"));
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    auto* remove = new QPushButton(QCoreApplication::translate("SceneEditor", "削除"), this);
    remove->setObjectName(QStringLiteral("deleteSceneButton"));
    remove->setAccessibleDescription(QCoreApplication::translate("SceneEditor", "この場面を削除します"));
    auto* save = new QPushButton(QCoreApplication::translate("SceneEditor", "保存"), this);
    save->setObjectName(QStringLiteral("saveSceneButton"));
    save->setAccessibleDescription(
        QCoreApplication::translate("SceneEditor", "場面を保存します。モニターには書き込みません"));
    save->setDefault(true);
    auto* close = new QPushButton(QCoreApplication::translate("SceneEditor", "閉じる"), this);
    close->setObjectName(QStringLiteral("closeSceneEditorButton"));
    buttons->addWidget(remove);
    buttons->addStretch(1);
    buttons->addWidget(close);
    buttons->addWidget(save);
    column->addLayout(buttons);

    QObject::connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    QObject::connect(remove, &QPushButton::clicked, this, [this] { this->remove(); });
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
    QObject::connect(choice_, &QComboBox::activated, this,
                     [this](int index) { showScene(choice_->itemText(index).toStdString()); });

    const auto names = book_.names();
    showScene(std::find(names.begin(), names.end(), scene) != names.end() || names.empty() ? scene : names.front());
}

void SceneEditor::fillChoice() {
    const QSignalBlocker quiet(choice_);
    choice_->clear();
    for (const std::string& n : book_.names()) choice_->addItem(QString::fromStdString(n));
    choice_->setCurrentText(QString::fromStdString(current_));
}

void SceneEditor::showScene(const std::string& sceneName) {
    status_->clear();
    rows_.clear();
    while (QLayoutItem* item = monitorsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto scene = book_.find(sceneName);
    current_ = scene ? scene->name : std::string();
    fillChoice();
    name_->setText(QString::fromStdString(current_));
    if (!scene) return;

    const Language language = trayLanguage();
    for (const auto& [id, values] : scene->monitors) {
        const DisplayState* display = connected(displays_, id);
        const QString title = display ? QString::fromStdString(display->name)
                                      : QCoreApplication::translate("SceneEditor", "%1（つながっていません）")
                                            .arg(QString::fromStdString(id));
        auto* group = new QGroupBox(title, monitors_);
        group->setObjectName(QStringLiteral("sceneMonitor"));
        group->setProperty("display", QString::fromStdString(id));
        auto* form = new QFormLayout(group);
        for (const auto& [code, value] : values) {
            Row row{id, code, nullptr, nullptr};
            QWidget* field = nullptr;
            if (isList(display, code)) {
                auto* list = new QComboBox(group);
                for (const std::int64_t v : listChoices(display, code, value)) {
                    list->addItem(QString::fromStdString(VCP::valueLabel(code, v, language)),
                                  QVariant::fromValue<qlonglong>(v));
                }
                const int at = list->findData(QVariant::fromValue<qlonglong>(value));
                list->setCurrentIndex(at >= 0 ? at : list->count() - 1);
                row.list = list;
                field = list;
            } else {
                auto* number = new QSpinBox(group);
                // A monitor not connected gives no maximum: any value DDC/CI can carry.
                const std::int64_t max = display && display->has(code) ? display->maxValue(code) : 0xFFFF;
                number->setRange(0, static_cast<int>(std::max<std::int64_t>(max, value)));
                number->setValue(static_cast<int>(value));
                row.number = number;
                field = number;
            }
            field->setObjectName(QStringLiteral("sceneValue"));
            field->setProperty("display", QString::fromStdString(id));
            field->setProperty("code", QVariant::fromValue<qlonglong>(code));
            field->setAccessibleName(QStringLiteral("%1 %2").arg(title, codeLabel(code)));
            form->addRow(codeLabel(code), field);
            rows_.push_back(row);
        }
        monitorsLayout_->addWidget(group);
    }
    volume_->setValue(scene->volume ? static_cast<int>(*scene->volume) : -1);
    mute_->setCurrentIndex(mute_->findData(scene->muted ? (*scene->muted ? 1 : 0) : -1));
}

Scene SceneEditor::edited() const {
    Scene scene;
    scene.name = name_->text().toStdString();
    if (const auto stored = book_.find(current_)) scene.monitors = stored->monitors;
    for (const Row& row : rows_) {
        std::int64_t value = 0;
        if (row.number) {
            value = row.number->value();
        } else if (row.list) {
            value = row.list->currentData().toLongLong();
        } else {
            continue;
        }
        scene.monitors[row.display][row.code] = value;
    }
    if (volume_->value() >= 0) scene.volume = volume_->value();
    if (const int m = mute_->currentData().toInt(); m >= 0) scene.muted = m == 1;
    return scene;
}

void SceneEditor::tell(const char* phoneText) {
    status_->setText(QString::fromStdString(ErrorText::shown(phoneText, trayLanguage())));
}

bool SceneEditor::save() {
    if (current_.empty()) return false;
    Scene scene = edited();
    const auto newName = sceneName(scene.name);
    if (!newName) {
        tell(ErrorText::kBadSceneName);
        return false;
    }
    bool rulesChanged = false;
    if (*newName != current_) {
        const auto renamed = schedules_ ? renameScene(book_, *schedules_, current_, *newName, rulesChanged)
                                        : book_.rename(current_, *newName);
        if (renamed != SceneBook::Result::ok) {
            tell(SceneBook::describe(renamed));
            return false;
        }
        current_ = *newName;
    }
    scene.name = current_;
    const auto result = book_.save(std::move(scene));
    fillChoice();
    if (result != SceneBook::Result::ok) {
        tell(SceneBook::describe(result));
        if (rulesChanged && changed_) changed_(true);
        return false;
    }
    status_->setText(QCoreApplication::translate("SceneEditor", "保存しました"));
    if (changed_) changed_(rulesChanged);
    return true;
}

bool SceneEditor::remove() {
    if (current_.empty()) return false;
    const auto names = book_.names();
    const auto at = std::find(names.begin(), names.end(), current_);
    const auto result = book_.remove(current_);
    if (result != SceneBook::Result::ok) {
        tell(SceneBook::describe(result));
        return false;
    }
    if (changed_) changed_(false);
    const auto left = book_.names();
    if (left.empty()) {
        showScene(std::string());
        accept();
        return true;
    }
    const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(at - names.begin()), left.size() - 1);
    showScene(left[index]);
    return true;
}

}  // namespace kestrovane
