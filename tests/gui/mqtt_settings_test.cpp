// The panel's home-automation block: the switch turns the bridge on and off through the model at
// once, a refused address keeps the switch off and says why, and a new address while on is
// applied when the field is left.

#include "gui/mqtt_settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <utility>
#include <vector>

namespace kestrovane {
namespace {

class FakeMqtt final : public MqttSettingsModel {
public:
    Current current() const override { return now; }
    std::optional<std::string> apply(const std::string& url, bool on) override {
        applied.emplace_back(url, on);
        if (on && url.rfind("mqtt://", 0) != 0) return "the broker's address starts with mqtt:// or mqtts://";
        now.url = url;
        now.on = on;
        now.status = on ? "connecting to " + url : "";
        return std::nullopt;
    }

    Current now;
    std::vector<std::pair<std::string, bool>> applied;
};

struct Parts {
    QCheckBox* on;
    QLineEdit* url;
    QLabel* status;
};

Parts parts(MqttSettings& w) {
    return {w.findChild<QCheckBox*>(QStringLiteral("mqttSwitch")), w.findChild<QLineEdit*>(QStringLiteral("mqttUrl")),
            w.findChild<QLabel*>(QStringLiteral("mqttStatus"))};
}

TEST(MqttSettings, ShowsWhatTheHelperUses) {
    FakeMqtt model;
    model.now = {"mqtt://broker.lan:1883", true, "connected to mqtt://broker.lan:1883"};
    MqttSettings block(model);
    const Parts p = parts(block);
    ASSERT_TRUE(p.on && p.url && p.status);
    EXPECT_TRUE(p.on->isChecked());
    EXPECT_EQ(p.url->text(), QStringLiteral("mqtt://broker.lan:1883"));
    EXPECT_TRUE(p.status->text().contains(QStringLiteral("connected to mqtt://broker.lan:1883")));
    // The connection changes behind the panel: read again.
    model.now.status = "lost mqtt://broker.lan:1883";
    block.sync();
    EXPECT_TRUE(p.status->text().contains(QStringLiteral("lost")));
}

TEST(MqttSettings, TheSwitchAppliesAtOnceAndARefusedAddressKeepsItOff) {
    FakeMqtt model;
    MqttSettings block(model);
    const Parts p = parts(block);
    EXPECT_FALSE(p.on->isChecked());

    p.url->setText(QStringLiteral("broker.lan"));
    p.on->click();
    ASSERT_EQ(model.applied.size(), 1u);
    EXPECT_EQ(model.applied.back(), std::make_pair(std::string("broker.lan"), true));
    EXPECT_FALSE(p.on->isChecked());
    EXPECT_TRUE(p.status->text().contains(QStringLiteral("mqtt://")));
    // What the user typed stays for mending, even when the panel reads the model again.
    block.sync();
    EXPECT_EQ(p.url->text(), QStringLiteral("broker.lan"));

    p.url->setText(QStringLiteral("  mqtt://broker.lan "));
    p.on->click();
    EXPECT_EQ(model.applied.back(), std::make_pair(std::string("mqtt://broker.lan"), true));
    EXPECT_TRUE(p.on->isChecked());
    EXPECT_TRUE(p.status->text().contains(QStringLiteral("connecting to mqtt://broker.lan")));

    p.on->click();
    EXPECT_EQ(model.applied.back(), std::make_pair(std::string("mqtt://broker.lan"), false));
    EXPECT_FALSE(p.on->isChecked());
}

TEST(MqttSettings, ANewAddressWhileOnIsAppliedWhenTheFieldIsLeft) {
    FakeMqtt model;
    model.now = {"mqtt://old.lan", true, "connected to mqtt://old.lan:1883"};
    MqttSettings block(model);
    const Parts p = parts(block);

    Q_EMIT p.url->editingFinished();  // left unchanged: nothing to do
    EXPECT_TRUE(model.applied.empty());
    p.url->setText(QStringLiteral("mqtt://new.lan"));
    Q_EMIT p.url->editingFinished();
    ASSERT_EQ(model.applied.size(), 1u);
    EXPECT_EQ(model.applied.back(), std::make_pair(std::string("mqtt://new.lan"), true));
    EXPECT_TRUE(p.on->isChecked());
}

}  // namespace
}  // namespace kestrovane
