#include "gui/schedule_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "platform/language.h"
#include "protocol/error_texts.h"
#include "scenes/scene.h"

namespace kestrovane {

namespace {

// Sunday first, as the rules count weekdays.
QString dayName(int day) {
    static const char* const names[] = {
        QT_TRANSLATE_NOOP("ScheduleEditor", "日"), QT_TRANSLATE_NOOP("ScheduleEditor", "月"),
        QT_TRANSLATE_NOOP("ScheduleEditor", "火"), QT_TRANSLATE_NOOP("ScheduleEditor", "水"),
        QT_TRANSLATE_NOOP("ScheduleEditor", "木"), QT_TRANSLATE_NOOP("ScheduleEditor", "金"),
        QT_TRANSLATE_NOOP("ScheduleEditor", "土"),
    };
    return QCoreApplication::translate("ScheduleEditor", names[day]);
}

Language trayLanguage() {
    return QLocale().language() == QLocale::Japanese ? Language::Japanese : Language::English;
}

enum AtChoice { kClock = 0, kSunrise = 1, kSunset = 2 };

}  // namespace

QString ScheduleEditor::describe(const ScheduleRule& rule) {
    QString days;
    if (rule.days == 0x7F) {
        days = QCoreApplication::translate("ScheduleEditor", "毎日");
    } else {
        for (int d = 0; d < 7; ++d) {
            if (rule.days & (1u << d)) days += dayName(d);
        }
    }
    QString when;
    if (rule.at == ScheduleRule::At::clock) {
        when = QStringLiteral("%1:%2")
                   .arg(rule.minutes / 60, 2, 10, QLatin1Char('0'))
                   .arg(rule.minutes % 60, 2, 10, QLatin1Char('0'));
    } else {
        const QString sun = rule.at == ScheduleRule::At::sunrise
                                ? QCoreApplication::translate("ScheduleEditor", "日の出")
                                : QCoreApplication::translate("ScheduleEditor", "日の入り");
        if (rule.minutes == 0) {
            when = sun;
        } else {
            when = QCoreApplication::translate("ScheduleEditor", "%1の%2分%3")
                       .arg(sun)
                       .arg(std::abs(rule.minutes))
                       .arg(rule.minutes < 0 ? QCoreApplication::translate("ScheduleEditor", "前")
                                             : QCoreApplication::translate("ScheduleEditor", "後"));
        }
    }
    return QCoreApplication::translate("ScheduleEditor", "%1 %2 →「%3」")
        .arg(days, when, QString::fromStdString(rule.scene));
}

ScheduleEditor::ScheduleEditor(ScheduleBook& book, SceneBook& scenes, std::function<void()> changed, QWidget* parent)
    : QDialog(parent), book_(book), scenes_(scenes), changed_(std::move(changed)) {
    setObjectName(QStringLiteral("scheduleEditor"));
    setWindowTitle(QCoreApplication::translate("ScheduleEditor", "予定"));
    auto* column = new QVBoxLayout(this);

    rules_ = new QListWidget(this);
    rules_->setObjectName(QStringLiteral("scheduleRules"));
    rules_->setAccessibleName(QCoreApplication::translate("ScheduleEditor", "予定の一覧"));
    column->addWidget(rules_);
    auto* remove = new QPushButton(QCoreApplication::translate("ScheduleEditor", "選んだ予定を削除"), this);
    remove->setObjectName(QStringLiteral("deleteRuleButton"));
    column->addWidget(remove);
    QObject::connect(remove, &QPushButton::clicked, this, [this] { removeAt(rules_->currentRow()); });

    auto* adding = new QGroupBox(QCoreApplication::translate("ScheduleEditor", "予定を追加"), this);
    auto* form = new QFormLayout(adding);
    scene_ = new QComboBox(adding);
    scene_->setObjectName(QStringLiteral("ruleScene"));
    form->addRow(QCoreApplication::translate("ScheduleEditor", "場面"), scene_);
    at_ = new QComboBox(adding);
    at_->setObjectName(QStringLiteral("ruleAt"));
    at_->addItem(QCoreApplication::translate("ScheduleEditor", "時刻"), kClock);
    at_->addItem(QCoreApplication::translate("ScheduleEditor", "日の出"), kSunrise);
    at_->addItem(QCoreApplication::translate("ScheduleEditor", "日の入り"), kSunset);
    form->addRow(QCoreApplication::translate("ScheduleEditor", "いつ"), at_);
    time_ = new QTimeEdit(QTime(7, 0), adding);
    time_->setObjectName(QStringLiteral("ruleTime"));
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    form->addRow(QCoreApplication::translate("ScheduleEditor", "時刻"), time_);
    shift_ = new QSpinBox(adding);
    shift_->setObjectName(QStringLiteral("ruleShift"));
    shift_->setRange(-720, 720);
    shift_->setSuffix(QCoreApplication::translate("ScheduleEditor", " 分"));
    shift_->setAccessibleDescription(
        QCoreApplication::translate("ScheduleEditor", "日の出や日の入りより前は負、後は正の分"));
    form->addRow(QCoreApplication::translate("ScheduleEditor", "ずらす"), shift_);
    auto* dayRow = new QHBoxLayout;
    for (int d = 0; d < 7; ++d) {
        auto* box = new QCheckBox(dayName(d), adding);
        box->setObjectName(QStringLiteral("ruleDay"));
        box->setProperty("day", d);
        box->setChecked(true);
        dayRow->addWidget(box);
        days_.push_back(box);
    }
    form->addRow(QCoreApplication::translate("ScheduleEditor", "曜日"), dayRow);
    auto* add = new QPushButton(QCoreApplication::translate("ScheduleEditor", "追加"), adding);
    add->setObjectName(QStringLiteral("addRuleButton"));
    form->addRow(add);
    column->addWidget(adding);
    const auto follow = [this] {
        const bool clock = at_->currentData().toInt() == kClock;
        time_->setEnabled(clock);
        shift_->setEnabled(!clock);
    };
    QObject::connect(at_, &QComboBox::currentIndexChanged, this, follow);
    follow();
    QObject::connect(add, &QPushButton::clicked, this, [this] { this->add(); });

    // Sun times need a place; without one of the user's, the system time zone's is used.
    auto* place = new QGroupBox(QCoreApplication::translate("ScheduleEditor", "日の出と日の入りの場所"), this);
    auto* placeForm = new QFormLayout(place);
    ownPlace_ = new QCheckBox(
        QCoreApplication::translate("ScheduleEditor", "場所を指定する（指定しないときはタイムゾーンから）"), place);
    ownPlace_->setObjectName(QStringLiteral("ownPlace"));
    placeForm->addRow(ownPlace_);
    latitude_ = new QDoubleSpinBox(place);
    latitude_->setObjectName(QStringLiteral("latitude"));
    latitude_->setRange(-90, 90);
    latitude_->setDecimals(3);
    placeForm->addRow(QCoreApplication::translate("ScheduleEditor", "緯度（北が正）"), latitude_);
    longitude_ = new QDoubleSpinBox(place);
    longitude_->setObjectName(QStringLiteral("longitude"));
    longitude_->setRange(-180, 180);
    longitude_->setDecimals(3);
    placeForm->addRow(QCoreApplication::translate("ScheduleEditor", "経度（東が正）"), longitude_);
    auto* storePlace = new QPushButton(QCoreApplication::translate("ScheduleEditor", "場所を保存"), place);
    storePlace->setObjectName(QStringLiteral("storePlaceButton"));
    placeForm->addRow(storePlace);
    column->addWidget(place);
    QObject::connect(storePlace, &QPushButton::clicked, this, [this] { this->storePlace(); });

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("scheduleEditorStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    column->addWidget(status_);
    auto* close = new QPushButton(QCoreApplication::translate("ScheduleEditor", "閉じる"), this);
    close->setObjectName(QStringLiteral("closeScheduleEditorButton"));
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
    column->addWidget(close, 0, Qt::AlignRight);

    reload();
}

void ScheduleEditor::reload() {
    const ScheduleSettings settings = book_.settings();
    rules_->clear();
    for (const ScheduleRule& rule : settings.rules) rules_->addItem(describe(rule));
    const QString chosen = scene_->currentText();
    scene_->clear();
    for (const std::string& n : scenes_.names()) scene_->addItem(QString::fromStdString(n));
    if (!chosen.isEmpty()) scene_->setCurrentText(chosen);
    ownPlace_->setChecked(settings.location.has_value());
    const std::optional<Location> where = settings.location ? settings.location : book_.location();
    latitude_->setValue(where ? where->latitude : 0);
    longitude_->setValue(where ? where->longitude : 0);
}

void ScheduleEditor::tell(const QString& text) {
    status_->setText(text);
}

ScheduleRule ScheduleEditor::drafted() const {
    ScheduleRule rule;
    rule.scene = scene_->currentText().toStdString();
    switch (at_->currentData().toInt()) {
        case kSunrise:
            rule.at = ScheduleRule::At::sunrise;
            rule.minutes = shift_->value();
            break;
        case kSunset:
            rule.at = ScheduleRule::At::sunset;
            rule.minutes = shift_->value();
            break;
        default:
            rule.at = ScheduleRule::At::clock;
            rule.minutes = time_->time().hour() * 60 + time_->time().minute();
            break;
    }
    rule.days = 0;
    for (QCheckBox* box : days_) {
        if (box->isChecked()) rule.days |= static_cast<std::uint8_t>(1u << box->property("day").toInt());
    }
    return rule;
}

bool ScheduleEditor::add() {
    const ScheduleRule rule = drafted();
    const Language language = trayLanguage();
    if (rule.scene.empty() || !scenes_.find(rule.scene)) {
        tell(QString::fromStdString(ErrorText::shown(ErrorText::kNoSuchScene, language)));
        return false;
    }
    if (!rule.valid()) {
        tell(QString::fromStdString(ErrorText::shown(ErrorText::kBadScheduleRule, language)));
        return false;
    }
    ScheduleSettings settings = book_.settings();
    settings.rules.push_back(rule);
    if (!book_.setRules(std::move(settings.rules))) {
        tell(QString::fromStdString(ErrorText::shown(ErrorText::kScheduleNotStored, language)));
        return false;
    }
    tell(QString());
    reload();
    if (changed_) changed_();
    return true;
}

bool ScheduleEditor::removeAt(int row) {
    ScheduleSettings settings = book_.settings();
    if (row < 0 || static_cast<std::size_t>(row) >= settings.rules.size()) return false;
    settings.rules.erase(settings.rules.begin() + row);
    if (!book_.setRules(std::move(settings.rules))) {
        tell(QString::fromStdString(ErrorText::shown(ErrorText::kScheduleNotStored, trayLanguage())));
        return false;
    }
    tell(QString());
    reload();
    if (changed_) changed_();
    return true;
}

bool ScheduleEditor::storePlace() {
    std::optional<Location> where;
    if (ownPlace_->isChecked()) where = Location{latitude_->value(), longitude_->value()};
    if (!book_.setLocation(where)) {
        tell(QString::fromStdString(ErrorText::shown(ErrorText::kScheduleNotStored, trayLanguage())));
        return false;
    }
    tell(QCoreApplication::translate("ScheduleEditor", "場所を保存しました"));
    reload();
    if (changed_) changed_();
    return true;
}

}  // namespace kestrovane
