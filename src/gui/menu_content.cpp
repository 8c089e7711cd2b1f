#include "gui/menu_content.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "gui/discovery_text.h"
#include "gui/system_text.h"
#include "gui/ui_style.h"
#include "protocol/error_texts.h"
#include "server/shown_text.h"

namespace kestrovane {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QLabel* label(const QString& content, const QFont& font, const char* name, QWidget* parent) {
    auto* l = new QLabel(content, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);  // names come from monitors and phones: never markup
    return l;
}

void makeSecondary(QLabel* l) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText,
                     ui::secondaryTextColor(palette.color(QPalette::WindowText), palette.color(QPalette::Window)));
    l->setPalette(palette);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Removes every item of a section. Widgets leave the tree at once (so lookups no longer see them)
// but are deleted later: a row's own button may be the one whose click led here.
void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

// New rows are shown at once rather than on the next turn of the event loop, so the panel's height
// can be measured with them.
void add(QVBoxLayout* layout, QWidget* widget) {
    layout->addWidget(widget);
    widget->setVisible(true);
}

}  // namespace

MenuContent::MenuContent(MenuModel& model, QWidget* parent, Background background, MonitorControlsModel* controls)
    : QWidget(parent), model_(model), background_(std::move(background)), alive_(std::make_shared<bool>(true)) {
    if (!background_) {
        background_ = [](std::function<void()> task) { QThreadPool::globalInstance()->start(std::move(task)); };
    }
    if (controls) {
        controls_ = std::make_unique<MonitorControls>(*controls, background_, [this] { rebuildMonitors(); });
        follow_ = new QTimer(this);
        follow_->setInterval(kFollowIntervalMs);
        connect(follow_, &QTimer::timeout, this, [this] { controls_->reload(); });
    }
    setObjectName(QStringLiteral("menuContent"));
    setFixedWidth(kWidth);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    stack->setSpacing(kSpacing);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // 1. Status row.
    auto* statusRow = new QHBoxLayout;
    dot_ = new QLabel(this);
    dot_->setObjectName(QStringLiteral("statusDot"));
    dot_->setFixedSize(8, 8);
    statusText_ = label(QString(), ui::calloutFont(), "statusText", this);
    statusText_->setWordWrap(true);
    ui::avoidLoneLastCharacter(statusText_);
    statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusText_, 1);
    stack->addLayout(statusRow);

    // 2-5. Monitors.
    stack->addWidget(divider(this));
    auto* monitorsHeading = label(systemText(SystemText::monitorsHeading), ui::captionFont(), "monitorsHeading", this);
    makeSecondary(monitorsHeading);
    stack->addWidget(monitorsHeading);
    monitors_ = new QVBoxLayout;
    monitors_->setSpacing(kSpacing);
    stack->addLayout(monitors_);
    if (controls_) stack->addWidget(controls_->computerBlock(this));

    // 6-9. Paired phones.
    stack->addWidget(divider(this));
    auto* phonesHeading = label(systemText(SystemText::phonesHeading), ui::captionFont(), "phonesHeading", this);
    makeSecondary(phonesHeading);
    stack->addWidget(phonesHeading);
    phones_ = new QVBoxLayout;
    phones_->setSpacing(kSpacing);
    stack->addLayout(phones_);

    // 10-12. Switches. Their first positions come from the system once, here; afterwards only the
    // user moves them, and only the user's clicks reach the actions.
    stack->addWidget(divider(this));
    awake_ = new QCheckBox(systemText(SystemText::keepAwake), this);
    awake_->setObjectName(QStringLiteral("keepAwakeSwitch"));
    awake_->setChecked(model_.isKeepingAwake());
    connect(awake_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setKeepAwake(on);
        syncSwitches();
    });
    stack->addWidget(awake_);

    login_ = new QCheckBox(systemText(SystemText::startAtLogin), this);
    login_->setObjectName(QStringLiteral("loginSwitch"));
    login_->setChecked(model_.loginEnabled());
    connect(login_, &QCheckBox::clicked, this, [this](bool on) {
        model_.setLoginEnabled(on);
        syncSwitches();
    });
    stack->addWidget(login_);

    // 13. Bottom row.
    auto* bottom = new QHBoxLayout;
    auto* refresh = new QPushButton(systemText(SystemText::readMonitorsAgain), this);
    refresh->setObjectName(QStringLiteral("refreshButton"));
    auto* quit = new QPushButton(systemText(SystemText::quit), this);
    quit->setObjectName(QStringLiteral("quitButton"));
    bottom->addWidget(refresh);
    bottom->addStretch(1);
    bottom->addWidget(quit);
    stack->addLayout(bottom);

    connect(refresh, &QPushButton::clicked, this, [this] {
        std::weak_ptr<bool> alive = alive_;
        // The completion runs on the display queue: load() from there only after hopping to main.
        model_.refresh([this, alive] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive] {
                    if (alive.lock()) load();
                },
                Qt::QueuedConnection);
        });
    });
    connect(quit, &QPushButton::clicked, this, [this] { model_.quit(); });

    modelChanged();
    rebuildMonitors();
}

MenuContent::~MenuContent() = default;

void MenuContent::modelChanged() {
    const MenuModel::Status status = model_.status();
    const bool found = status.running && !status.notAdvertised;
    // On another port than asked, a phone that saved the helper's address misses it: the dot turns
    // orange (the text keeps the colour that reads well) and the text says why.
    const bool moved = status.running && status.portTaken && status.port != 0;
    const QColor color = found && !moved ? ui::runningColor() : ui::stoppedColor();
    dot_->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 4px;").arg(color.name()));
    // The responder's own words, for whoever looks closer; the log has them too.
    statusText_->setToolTip(status.running && status.notAdvertised ? text(*status.notAdvertised) : QString());
    if (moved) {
        statusText_->setText(
            QCoreApplication::translate("MenuContent", "ポート %1 は使用中のため、ポート %2 で待っています")
                .arg(*status.portTaken)
                .arg(status.port));
    } else if (found) {
        statusText_->setText(systemText(SystemText::waiting));
    } else if (status.running) {
        // Listening, but a phone looking for the helper will not see it.
        statusText_->setText(QCoreApplication::translate("MenuContent", "iPhone から見つけられません: %1")
                                 .arg(advertisementText(*status.notAdvertised)));
    } else {
        statusText_->setText(status.lastError ? text(*status.lastError) : systemText(SystemText::gettingReady));
    }
    syncSwitches();
    rebuildPhones();
}

void MenuContent::syncSwitches() {
    awake_->setChecked(model_.isKeepingAwake());
    login_->setChecked(model_.loginEnabled());
}

void MenuContent::load() {
    if (controls_) controls_->reload();
    std::weak_ptr<bool> alive = alive_;
    MenuModel* model = &model_;
    background_([this, alive, model] {
        std::vector<std::string> names = model->displayNames();
        std::string reason = names.empty() ? model->noMonitorsReason() : std::string{};
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, names = std::move(names), reason = std::move(reason)]() mutable {
                if (alive.lock()) setNames(std::move(names), std::move(reason));
            },
            Qt::QueuedConnection);
    });
}

void MenuContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncSwitches();
    load();
    if (follow_) follow_->start();
}

void MenuContent::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (follow_) follow_->stop();
}

bool MenuContent::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // A control whose size changes after the rows were laid out (its style settles once it is
    // shown; a text in two languages is two lines) asks for room again: the panel follows.
    if (event->type() == QEvent::LayoutRequest && layout()) {
        const int height = layout()->heightForWidth(kWidth);
        if (height > this->height()) setFixedHeight(height);
    }
    return handled;
}

void MenuContent::setNames(std::vector<std::string> names, std::string reason) {
    // Rebuilding the rows would drop a slider out of the user's hand.
    if (controls_ && names == names_ && reason == reason_ && monitors_->count() > 0) return;
    names_ = std::move(names);
    reason_ = std::move(reason);
    rebuildMonitors();
}

void MenuContent::rebuildMonitors() {
    clear(monitors_);
    if (names_.empty()) {
        auto* none = label(systemText(SystemText::noMonitors), ui::calloutFont(), "noMonitors", this);
        none->setWordWrap(true);  // with its English beside it, it takes two lines
        add(monitors_, none);
        if (!reason_.empty()) {
            // What to do about it: the same reason the helper prints after the refresh.
            auto* why = label(text(reason_), ui::calloutFont(), "noMonitorsReason", this);
            why->setWordWrap(true);
            makeSecondary(why);
            add(monitors_, why);
        }
    }
    if (controls_) {
        if (QWidget* everyday = controls_->everydayBlock(this)) add(monitors_, everyday);
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // The computer's own panel has one fixed Japanese name on the wire; the panel translates it.
        const QString shownName = names_[i] == ErrorText::kBuiltInDisplayName
                                      ? QCoreApplication::translate("MenuContent", "内蔵ディスプレイ")
                                      : text(names_[i]);
        auto* name = label(shownName, ui::calloutFont(), "monitorName", this);
        name->setProperty("index", static_cast<int>(i));
        add(monitors_, name);
        if (controls_) {
            if (QWidget* block = controls_->monitorBlock(i, names_[i], this)) add(monitors_, block);
        }
    }
    fitToContent();
}

void MenuContent::rebuildPhones() {
    clear(phones_);
    const std::vector<PairedDevice> devices = model_.devices();
    if (devices.empty()) {
        auto* none = label(systemText(SystemText::noPhones), ui::calloutFont(), "noPhones", this);
        none->setWordWrap(true);
        ui::avoidLoneLastCharacter(none);
        makeSecondary(none);
        add(phones_, none);
    }
    for (const PairedDevice& device : devices) {
        const QString id = text(device.id);
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("phoneRow:") + id);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        // A phone whose key is gone is listed so that it can be removed, and says why it must pair
        // again: its key was lost, or its pairing was used by a second holder (a copied key).
        // The name came from the phone: no control or direction characters, one line's length.
        QString shown = text(shownText(device.name));
        if (device.usedElsewhere) {
            shown += QCoreApplication::translate("MenuContent", "（このスマホの組み合わせが別の場所から使われました）");
        } else if (device.keyMissing) {
            shown += QCoreApplication::translate("MenuContent", "（組み合わせ直しが必要）");
        }
        auto* name = label(shown, ui::calloutFont(), "phoneName", row);
        // The longer notice wraps rather than widening the panel.
        name->setWordWrap(device.usedElsewhere);
        auto* remove = new QPushButton(systemText(SystemText::removePhone), row);
        remove->setObjectName(QStringLiteral("removePhone:") + id);
        remove->setFlat(true);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0; }"));
        rowLayout->addWidget(name, 1);
        rowLayout->addWidget(remove);
        const std::string deviceId = device.id;
        connect(remove, &QPushButton::clicked, this, [this, deviceId] {
            model_.remove(deviceId);
            // The store tells us too; reading the list again here keeps the row from lingering
            // should a model not report its own change.
            rebuildPhones();
        });
        add(phones_, row);
    }
    fitToContent();
}

void MenuContent::fitToContent() {
    ui::finishControls(this);
    if (QLayout* l = layout()) {
        l->activate();
        const int height = l->hasHeightForWidth() ? l->heightForWidth(kWidth) : l->sizeHint().height();
        // Never squeezed below what the content needs: the panel grows with its lists.
        setFixedHeight(height);
    }
}

}  // namespace kestrovane
