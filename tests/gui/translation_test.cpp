// English for every locale but Japanese: the panel with its controls and the pair window, read
// from the translation the build makes.
#include "gui/translation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTranslator>

#include "fakes/still_menu_model.h"
#include "gui/discovery_text.h"
#include "gui/menu_content.h"
#include "gui/monitor_controls.h"
#include "gui/pair_window.h"
#include "gui/scene_editor.h"
#include "gui/schedule_editor.h"
#include "platform/defaults.h"
#include "scenes/schedule.h"
#include "support/temp_dir.h"

namespace kestrovane {
namespace {

const QRegularExpression kJapanese(QStringLiteral("[\\x{3040}-\\x{30FF}\\x{4E00}-\\x{9FFF}\\x{3000}-\\x{303F}]"));

class StillControls : public MonitorControlsModel {
public:
    Snapshot read() override { return snapshot; }
    void set(const std::string&, std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {
    }
    void reread(std::function<void()>) override {}
    bool setVolume(int) override { return true; }
    bool setMuted(bool) override { return true; }
    void applyScene(const std::string&, std::function<void(std::optional<std::string>)>) override {}
    void setAll(std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {}
    void setKeepSettings(const std::string&, bool, std::function<void(std::optional<std::string>)>) override {}
    Snapshot snapshot;
};

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Every text a person reads or hears in the widget tree.
QStringList textsOf(const QWidget& root) {
    QStringList out;
    QList<const QWidget*> widgets{&root};
    for (const QWidget* w : root.findChildren<QWidget*>()) widgets << w;
    for (const QWidget* w : widgets) {
        if (w->isHidden() && w != &root) continue;
        if (const auto* l = qobject_cast<const QLabel*>(w)) out << l->text();
        if (const auto* b = qobject_cast<const QAbstractButton*>(w)) out << b->text();
        if (const auto* g = qobject_cast<const QGroupBox*>(w)) out << g->title();
        if (const auto* c = qobject_cast<const QComboBox*>(w)) {
            for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
        }
        out << w->windowTitle() << w->accessibleName() << w->accessibleDescription();
    }
    out.removeAll(QString());
    return out;
}

struct Translated {
    explicit Translated(const QLocale& locale) {
        loaded = loadTranslation(translator, locale, {QStringLiteral(KV_TRANSLATIONS_DIR)});
        if (loaded) QCoreApplication::installTranslator(&translator);
    }
    ~Translated() {
        if (loaded) QCoreApplication::removeTranslator(&translator);
    }
    QTranslator translator;
    bool loaded = false;
};

TEST(Translation, JapaneseLocalesKeepTheTextsAsWrittenOthersGetEnglish) {
    for (const char* name : {"ja_JP", "ja"}) {
        QTranslator t;
        EXPECT_FALSE(loadTranslation(t, QLocale(QString::fromLatin1(name)), {QStringLiteral(KV_TRANSLATIONS_DIR)}))
            << name;
    }
    for (const char* name : {"en_US", "de_DE", "C"}) {
        QTranslator t;
        EXPECT_TRUE(loadTranslation(t, QLocale(QString::fromLatin1(name)), {QStringLiteral(KV_TRANSLATIONS_DIR)}))
            << name;
    }
    QTranslator none;
    EXPECT_FALSE(loadTranslation(none, QLocale(QStringLiteral("en_US")), {QStringLiteral("/nonexistent")}));
}

TEST(Translation, AnEnglishDesktopReadsNoJapaneseButTheNamesItWasGiven) {
    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);

    test::StillMenuModel model;
    model.current = {false, std::nullopt, std::nullopt};
    model.names = {"DELL U2415"};
    StillControls controls;
    DisplayState d;
    d.id = "10ac-a0b8-31304153";
    d.name = "DELL U2415";
    d.features = {{16, {}}, {18, {}}, {98, {}}, {96, {0x0F, 0x1A}}};
    d.values = {{"16", 30}, {"96", 0x0F}};
    d.macInput = 0x0F;
    controls.snapshot.displays = {d};
    controls.snapshot.volume = 40;
    controls.snapshot.muted = false;
    MenuContent panel(
        model, nullptr, [](std::function<void()> task) { task(); }, &controls);
    panel.load();
    deliver();
    const QStringList panelTexts = textsOf(panel);
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Brightness")));
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Input 1A"))) << "made-up input names too";
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Getting ready")));
    for (const QString& t : panelTexts) EXPECT_FALSE(kJapanese.match(t).hasMatch()) << t.toStdString();
    // Any phone's browser is a remote: the English speaks of phones, not of one maker's.
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Paired phones")));
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("None yet. Open the remote on your phone.")));
    for (const QString& t : panelTexts) EXPECT_FALSE(t.contains(QStringLiteral("iPhone"))) << t.toStdString();

    Server::PendingPair pending;
    pending.deviceName = "Anna's iPhone";
    pending.code = "123456";
    PairWindow window([&] { return std::optional<Server::PendingPair>(pending); });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Add a phone"));
    const QStringList windowTexts = textsOf(window);
    EXPECT_TRUE(windowTexts.contains(QStringLiteral("“Anna's iPhone” wants to connect")));
    for (const QString& t : windowTexts) EXPECT_FALSE(kJapanese.match(t).hasMatch()) << t.toStdString();
    EXPECT_TRUE(windowTexts.contains(QStringLiteral("If your phone shows the same number, press “Allow”.")));
}

TEST(Translation, APhoneWhosePairingWasUsedElsewhereSaysSoInEnglish) {
    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);
    test::StillMenuModel model;
    model.phones = {{"id-1", "Pixel", 1.0, false, true}, {"id-2", "iPad", 2.0, true}};
    MenuContent panel(model, nullptr, [](std::function<void()> task) { task(); });
    const QStringList panelTexts = textsOf(panel);
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Pixel (this phone's pairing was used from elsewhere)")))
        << panelTexts.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("iPad (must pair again)")));
}

TEST(Translation, WhyNoMonitorWasFoundIsSaidInTheDesktopsLanguageWithItsPath) {
    DiscoveryStatus denied;
    denied.kind = DiscoveryStatus::Kind::noPermission;
    denied.path = "/dev/i2c-5";
    DiscoveryStatus off;
    off.kind = DiscoveryStatus::Kind::ddcOff;
    off.silent = {"DELL U2415", "LG HDR 4K"};
    DiscoveryStatus found;
    found.kind = DiscoveryStatus::Kind::found;
    found.names = {"DELL U2415"};

    EXPECT_TRUE(discoveryText(denied).startsWith(QStringLiteral("/dev/i2c-5 を開く権限がありません。")));
    EXPECT_TRUE(discoveryText(off).startsWith(QStringLiteral("DELL U2415, LG HDR 4K が DDC/CI に応答しません。")));
    EXPECT_TRUE(discoveryText(found).isEmpty());

    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);
    EXPECT_TRUE(discoveryText(denied).startsWith(QStringLiteral("No permission to open /dev/i2c-5.")));
    EXPECT_TRUE(discoveryText(off).startsWith(QStringLiteral("DELL U2415, LG HDR 4K does not answer DDC/CI.")));
    for (auto kind :
         {DiscoveryStatus::Kind::ddcOff, DiscoveryStatus::Kind::noPermission, DiscoveryStatus::Kind::noDeviceNodes,
          DiscoveryStatus::Kind::noConnectors, DiscoveryStatus::Kind::noneConnected}) {
        DiscoveryStatus s;
        s.kind = kind;
        const QString text = discoveryText(s);
        EXPECT_FALSE(text.isEmpty());
        EXPECT_FALSE(kJapanese.match(text).hasMatch()) << text.toStdString();
    }
}

TEST(Translation, WhyPhonesCannotFindTheHelperIsSaidInTheDesktopsLanguage) {
    // What the advertiser reports (the responder's English) and the sentence the panel shows.
    struct Case {
        const char* change;
        const char* japanese;
    };
    const Case cases[] = {
        {"daemon not running, waiting for it", "avahi-daemon が動いていません。起動すれば自動で登録します。"},
        {"daemon not running (disconnected), waiting for it",
         "avahi-daemon が動いていません。起動すれば自動で登録します。"},
        {"system bus not available (Daemon not running), waiting for it",
         "システムの D-Bus につながらないため、avahi-daemon を使えません。"},
        {"registration failed: Local name collision", "DNS-SD への登録に失敗しました。"},
        {"daemon failure: Access denied", "avahi-daemon でエラーが起きました。"},
        {"name collision, renamed to \"box #2\"", "同じ名前のサービスがあるため、別の名前で登録し直しています。"},
        {"host name collision, waiting for the daemon",
         "ネットワーク上にこのホスト名がもう一つあります。avahi-daemon が別の名前にするのを待っています。"},
        {"daemon registering its host name", "avahi-daemon がホスト名を登録し終えるのを待っています。"},
        {"registering \"box\"", "登録しています。"},
        {"not registered yet", "まだ登録していません。"},
        {"withdrawn", "登録を取り下げました。"},
        {"something the responder says one day", "DNS-SD に登録されていません。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(advertisementText(c.change), QString::fromUtf8(c.japanese)) << c.change;
    }

    // In the panel: the Japanese sentence in the status line, the responder's words in its tooltip.
    test::StillMenuModel model;
    model.current = {true, std::nullopt, std::string("daemon not running, waiting for it")};
    MenuContent panel(model, nullptr, [](std::function<void()> task) { task(); });
    auto* status = panel.findChild<QLabel*>(QStringLiteral("statusText"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(
        status->text(),
        QStringLiteral("iPhone から見つけられません: avahi-daemon が動いていません。起動すれば自動で登録します。"));
    EXPECT_EQ(status->toolTip(), QStringLiteral("daemon not running, waiting for it"));
    model.current = {true, std::nullopt, std::nullopt};
    panel.modelChanged();
    EXPECT_TRUE(status->toolTip().isEmpty()) << "nothing to explain once phones can find it";

    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);
    for (const Case& c : cases) {
        const QString text = advertisementText(c.change);
        EXPECT_FALSE(text.isEmpty()) << c.change;
        EXPECT_FALSE(kJapanese.match(text).hasMatch()) << text.toStdString();
    }
    model.current = {true, std::nullopt, std::string("daemon not running, waiting for it")};
    panel.modelChanged();
    EXPECT_EQ(status->text(), QStringLiteral("Phones cannot find this computer: avahi-daemon is not running. "
                                             "Registration follows by itself once it starts."));
}

TEST(Translation, TheSceneAndScheduleEditorsReadInEnglish) {
    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);
    test::TempDir dir;
    Defaults defaults(dir / "defaults.json");
    SceneBook scenes(defaults);
    ScheduleBook schedules(defaults);
    Scene work;
    work.name = "Work";
    work.monitors["10ac-a0b8-31304153"] = {{0x10, 30}, {0x14, 5}, {0x60, 0x0F}};
    work.monitors["unplugged-monitor"] = {{0x87, 4}};
    ASSERT_EQ(scenes.save(work), SceneBook::Result::ok);
    ScheduleRule rule;
    rule.at = ScheduleRule::At::sunset;
    rule.minutes = -30;
    rule.days = 62;
    rule.scene = "Work";
    ASSERT_TRUE(schedules.setRules({rule}));
    DisplayState d;
    d.id = "10ac-a0b8-31304153";
    d.name = "DELL U2415";
    d.features = {{16, {}}, {20, {5, 8}}, {96, {0x0F, 0x11}}};

    SceneEditor sceneEditor(scenes, &schedules, {d}, "Work", {});
    ScheduleEditor scheduleEditor(schedules, scenes, {});
    for (const QWidget* editor :
         {static_cast<const QWidget*>(&sceneEditor), static_cast<const QWidget*>(&scheduleEditor)}) {
        const QStringList texts = textsOf(*editor);
        for (const QString& t : texts) EXPECT_FALSE(kJapanese.match(t).hasMatch()) << t.toStdString();
    }
    EXPECT_TRUE(textsOf(sceneEditor).contains(QStringLiteral("unplugged-monitor (not connected)")));
    EXPECT_TRUE(textsOf(sceneEditor).contains(QStringLiteral("Colour preset")));
    EXPECT_TRUE(textsOf(scheduleEditor).contains(QStringLiteral("Place for sunrise and sunset")));
    EXPECT_EQ(ScheduleEditor::describe(rule), QStringLiteral("MonTueWedThuFri 30 min before Sunset → “Work”"));
}

}  // namespace
}  // namespace kestrovane
