#include "gui/mqtt_settings.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/ui_style.h"

namespace kestrovane {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

MqttSettings::MqttSettings(MqttSettingsModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("mqttSettings"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    stack->addWidget(line);

    switch_ =
        new QCheckBox(QCoreApplication::translate("MqttSettings", "ホームオートメーション (MQTT) に公開する"), this);
    switch_->setObjectName(QStringLiteral("mqttSwitch"));
    stack->addWidget(switch_);

    address_ = new QLineEdit(this);
    address_->setObjectName(QStringLiteral("mqttUrl"));
    address_->setPlaceholderText(QStringLiteral("mqtt://192.168.1.10:1883"));
    address_->setAccessibleName(QCoreApplication::translate("MqttSettings", "ブローカーのアドレス"));
    address_->setFont(ui::calloutFont());
    stack->addWidget(address_);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("mqttStatus"));
    status_->setFont(ui::captionFont());
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText,
                     ui::secondaryTextColor(palette.color(QPalette::WindowText), palette.color(QPalette::Window)));
    status_->setPalette(palette);
    stack->addWidget(status_);

    // Only the user's clicks and edits reach the model; what the model says comes back in sync().
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) { turned(on); });
    connect(address_, &QLineEdit::editingFinished, this, [this] { addressEdited(); });
    connect(address_, &QLineEdit::textEdited, this, [this] { problemShown_ = false; });

    follow_ = new QTimer(this);
    follow_->setInterval(kStatusIntervalMs);
    connect(follow_, &QTimer::timeout, this, [this] { sync(); });
    sync();
}

void MqttSettings::sync() {
    const MqttSettingsModel::Current now = model_.current();
    switch_->setChecked(now.on);
    if (!address_->hasFocus() && !problemShown_) address_->setText(text(now.url));
    if (problemShown_) return;
    // The bridge's own words, after a Japanese lead, as the log has them.
    status_->setText(now.on ? QCoreApplication::translate("MqttSettings", "接続: %1").arg(text(now.status))
                            : QCoreApplication::translate("MqttSettings", "オフ"));
}

void MqttSettings::turned(bool on) {
    problemShown_ = false;
    if (const auto why = model_.apply(address_->text().trimmed().toStdString(), on)) {
        showProblem(*why);
    }
    sync();
}

void MqttSettings::addressEdited() {
    const std::string url = address_->text().trimmed().toStdString();
    const MqttSettingsModel::Current now = model_.current();
    // Leaving the field unchanged does nothing; a new address while on connects there at once.
    if (url == now.url) return;
    problemShown_ = false;
    if (const auto why = model_.apply(url, now.on)) {
        showProblem(*why);
    }
    sync();
}

void MqttSettings::showProblem(const std::string& why) {
    problemShown_ = true;
    status_->setText(QCoreApplication::translate("MqttSettings", "このアドレスは使えません: %1").arg(text(why)));
}

void MqttSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    sync();
    follow_->start();
}

void MqttSettings::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    follow_->stop();
}

}  // namespace kestrovane
