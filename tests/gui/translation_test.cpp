// English for every locale but Japanese: the panel with its controls and the pair window, read
// from the translation the build makes.
#include "gui/translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTranslator>

#include "fakes/still_menu_model.h"
#include "gui/discovery_text.h"
#include "gui/menu_content.h"
#include "gui/monitor_controls.h"
#include "gui/pair_window.h"
#include "gui/scene_editor.h"
#include "gui/schedule_editor.h"
#include "gui/system_text.h"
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

// The panel's and the pair window's own texts, exactly as the helper has always shown them, and
// the English an English desktop reads beside them.
struct SystemCase {
    SystemText text;
    const char* japanese;
    const char* english;
};
const SystemCase kSystemTexts[] = {
    {SystemText::waiting, "iPhone からの操作を待っています", "Waiting for your phone"},
    {SystemText::gettingReady, "準備中", "Getting ready"},
    {SystemText::monitorsHeading, "モニター", "Monitors"},
    {SystemText::noMonitors, "外部モニターが見つかりません", "No external monitor found"},
    {SystemText::phonesHeading, "組み合わせた iPhone", "Paired phones"},
    {SystemText::noPhones, "まだありません。iPhone のアプリを開いてください。",
     "None yet. Open the remote on your phone."},
    {SystemText::removePhone, "外す", "Remove"},
    {SystemText::keepAwake, "画面を自動で消さない", "Keep the display awake"},
    {SystemText::startAtLogin, "ログイン時に起動", "Start at login"},
    {SystemText::readMonitorsAgain, "モニターを読み直す", "Read monitors again"},
    {SystemText::quit, "終了", "Quit"},
    {SystemText::pairTitle, "iPhone の追加", "Add a phone"},
    {SystemText::wantsToConnect, "「%1」が接続を求めています", "“%1” wants to connect"},
    {SystemText::sameNumber, "iPhone に出ている数字と同じなら「許可」を押してください。",
     "If your phone shows this number, press “Allow”."},
    {SystemText::dontAllow, "許可しない", "Don't Allow"},
    {SystemText::allow, "許可", "Allow"},
    {SystemText::pairPlaceholder, "iPhone のアプリを開くと、ここに確認の数字が出ます。",
     "Open the remote on your phone and the confirmation number appears here."},
};

// What is left of a text once the system's Japanese texts and the names given are taken out.
QString withoutSystemJapanese(QString text, const QStringList& names) {
    QStringList texts;
    for (const SystemText t : allSystemTexts()) texts << japaneseOf(t);
    // The longest first: "モニター" is part of "モニターを読み直す".
    std::sort(texts.begin(), texts.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& japanese : texts) {
        for (const QString& name : names) {
            text.remove(QString(japanese).replace(QStringLiteral("%1"), name));
        }
        text.remove(japanese);
    }
    for (const QString& name : names) text.remove(name);
    return text;
}

TEST(Translation, TheSystemsOwnTextsKeepTheirJapaneseAndHaveTheirEnglishBeside) {
    // Japanese: exactly as written, nothing added.
    for (const SystemCase& c : kSystemTexts) {
        SCOPED_TRACE(c.japanese);
        EXPECT_EQ(japaneseOf(c.text), QString::fromUtf8(c.japanese));
        EXPECT_EQ(systemText(c.text), QString::fromUtf8(c.japanese));
    }
    EXPECT_FALSE(englishBeside());

    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);
    EXPECT_TRUE(englishBeside());
    for (const SystemCase& c : kSystemTexts) {
        SCOPED_TRACE(c.japanese);
        const QString text = systemText(c.text);
        // Byte for byte: the Japanese stands whole at the start, the English after it.
        EXPECT_TRUE(text.toUtf8().startsWith(QByteArray(c.japanese))) << text.toStdString();
        const QString rest = text.mid(QString::fromUtf8(c.japanese).size());
        EXPECT_TRUE(rest.contains(QString::fromUtf8(c.english))) << text.toStdString();
        EXPECT_FALSE(kJapanese.match(rest).hasMatch()) << text.toStdString();
        EXPECT_FALSE(rest.contains(QStringLiteral("iPhone"))) << "the English speaks of any phone";
    }
    // Every text of the table, those the cases above may not know yet included, has English.
    for (const SystemText t : allSystemTexts()) {
        const QString japanese = japaneseOf(t);
        SCOPED_TRACE(japanese.toStdString());
        const QString text = systemText(t);
        ASSERT_TRUE(text.startsWith(japanese));
        const QString rest = text.mid(japanese.size());
        EXPECT_TRUE(rest.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2}")))) << text.toStdString();
        EXPECT_FALSE(kJapanese.match(rest).hasMatch()) << text.toStdString();
    }
    EXPECT_EQ(spokenForm(systemText(SystemText::allow)), QStringLiteral("許可 (Allow)"));
    EXPECT_EQ(spokenForm(QStringLiteral("Brightness")), QStringLiteral("Brightness"));
}

TEST(Translation, AnEnglishDesktopReadsTheSystemsJapaneseWithEnglishAndOtherwiseEnglish) {
    Translated english(QLocale(QStringLiteral("en_US")));
    ASSERT_TRUE(english.loaded);

    test::StillMenuModel model;
    model.current = {false, std::nullopt, std::nullopt};
    model.names = {"DELL U2415"};
    model.phones = {{"id-1", "Anna's iPhone", 1.0}};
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
    QStringList panelTexts = textsOf(panel);
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Brightness"))) << "the helper's own texts in English alone";
    EXPECT_TRUE(panelTexts.contains(QStringLiteral("Input 1A"))) << "made-up input names too";
    for (const char* expected :
         {"準備中\nGetting ready", "モニター · Monitors", "組み合わせた iPhone · Paired phones", "外す (Remove)",
          "画面を自動で消さない\nKeep the display awake", "ログイン時に起動\nStart at login",
          "モニターを読み直す\nRead monitors again", "終了\nQuit"}) {
        EXPECT_TRUE(panelTexts.contains(QString::fromUtf8(expected)))
            << expected << " in " << panelTexts.join(QStringLiteral(" | ")).toStdString();
    }
    // What assistive technology reads carries both too, on one line.
    const auto nameOf = [&](const char* object) {
        auto* w = panel.findChild<QWidget*>(QString::fromLatin1(object));
        return w ? w->accessibleName() : QStringLiteral("<missing>");
    };
    EXPECT_EQ(nameOf("quitButton"), QStringLiteral("終了 (Quit)"));
    EXPECT_EQ(nameOf("refreshButton"), QStringLiteral("モニターを読み直す (Read monitors again)"));
    EXPECT_EQ(nameOf("keepAwakeSwitch"), QStringLiteral("画面を自動で消さない (Keep the display awake)"));
    EXPECT_EQ(nameOf("loginSwitch"), QStringLiteral("ログイン時に起動 (Start at login)"));
    EXPECT_EQ(nameOf("removePhone:id-1"), QStringLiteral("Remove Anna's iPhone (外す)"));

    // The other states of the same lines.
    model.current = {true, std::nullopt, std::nullopt};
    model.names.clear();
    model.phones.clear();
    MenuContent empty(model, nullptr, [](std::function<void()> task) { task(); });
    empty.load();
    deliver();
    const QStringList emptyTexts = textsOf(empty);
    for (const char* expected :
         {"iPhone からの操作を待っています\nWaiting for your phone",
          "外部モニターが見つかりません\nNo external monitor found",
          "まだありません。iPhone のアプリを開いてください。\nNone yet. Open the remote on your phone."}) {
        EXPECT_TRUE(emptyTexts.contains(QString::fromUtf8(expected)))
            << expected << " in " << emptyTexts.join(QStringLiteral(" | ")).toStdString();
    }
    panelTexts << emptyTexts;
    // No other Japanese, and no one maker's phone but in a name.
    for (const QString& t : panelTexts) {
        const QString rest = withoutSystemJapanese(t, {QStringLiteral("DELL U2415"), QStringLiteral("Anna's iPhone")});
        EXPECT_FALSE(kJapanese.match(rest).hasMatch()) << t.toStdString();
        EXPECT_FALSE(rest.contains(QStringLiteral("iPhone"))) << t.toStdString();
    }

    Server::PendingPair pending;
    pending.deviceName = "Anna's iPhone";
    pending.code = "123456";
    std::optional<Server::PendingPair> shownPair = pending;
    PairWindow window([&] { return shownPair; });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("iPhone の追加 · Add a phone"));
    QStringList windowTexts = textsOf(window);
    for (const char* expected : {"「Anna's iPhone」が接続を求めています\n“Anna's iPhone” wants to connect",
                                 "iPhone に出ている数字と同じなら「許可」を押してください。\nIf your phone shows this "
                                 "number, press “Allow”.",
                                 "許可しない\nDon't Allow", "許可\nAllow", "Block for an Hour"}) {
        EXPECT_TRUE(windowTexts.contains(QString::fromUtf8(expected)))
            << expected << " in " << windowTexts.join(QStringLiteral(" | ")).toStdString();
    }
    auto* approve = window.findChild<QPushButton*>(QStringLiteral("approveButton"));
    auto* deny = window.findChild<QPushButton*>(QStringLiteral("denyButton"));
    ASSERT_NE(approve, nullptr);
    ASSERT_NE(deny, nullptr);
    EXPECT_EQ(approve->accessibleName(), QStringLiteral("許可 (Allow)"));
    EXPECT_EQ(deny->accessibleName(), QStringLiteral("許可しない (Don't Allow)"));
    shownPair.reset();
    window.view().pendingChanged();
    const QStringList placeholderTexts = textsOf(window);
    EXPECT_TRUE(placeholderTexts.contains(QString::fromUtf8(
        "iPhone のアプリを開くと、ここに確認の数字が出ます。\nOpen the remote on your phone and the confirmation "
        "number appears here.")))
        << placeholderTexts.join(QStringLiteral(" | ")).toStdString();
    windowTexts << placeholderTexts;
    for (const QString& t : windowTexts) {
        const QString rest = withoutSystemJapanese(t, {QStringLiteral("Anna's iPhone")});
        EXPECT_FALSE(kJapanese.match(rest).hasMatch()) << t.toStdString();
        EXPECT_FALSE(rest.contains(QStringLiteral("iPhone"))) << t.toStdString();
    }
}

// Fails when a text of the tree is painted in less room than it needs or outside the window, or
// lies over another: a label shorter or narrower than its text, a button or switch narrower than
// its text.
void expectNothingCut(const QWidget& root) {
    QList<const QWidget*> shown;
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&root)) continue;
        bool part = false;  // a menu's own pop-up list and its parts are laid out when it opens
        for (const QWidget* p = w->parentWidget(); p && p != &root; p = p->parentWidget()) {
            part = part || qobject_cast<const QComboBox*>(p) || p->isWindow();
        }
        if (part || w->isWindow()) continue;
        const auto* label = qobject_cast<const QLabel*>(w);
        const auto* button = qobject_cast<const QAbstractButton*>(w);
        if (!label && !button) continue;
        const QString text = label ? label->text() : button->text();
        if (text.isEmpty()) continue;
        SCOPED_TRACE(w->objectName().toStdString() + " \"" + text.toStdString() + "\"");
        const QRect box(w->mapTo(&root, QPoint(0, 0)), w->size());
        EXPECT_TRUE(root.rect().contains(box)) << "at " << box.x() << "," << box.y() << " " << box.width() << "x"
                                               << box.height() << " in " << root.width() << "x" << root.height();
        if (label && label->wordWrap()) {
            EXPECT_GE(w->height(), w->heightForWidth(w->width()));
        } else {
            EXPECT_GE(w->width(), w->sizeHint().width());
            EXPECT_GE(w->height(), w->sizeHint().height());
        }
        for (const QWidget* other : shown) {
            if (other->parentWidget() != w->parentWidget()) continue;
            EXPECT_FALSE(other->geometry().intersects(w->geometry()))
                << "overlaps " << other->objectName().toStdString();
        }
        shown << w;
    }
    EXPECT_FALSE(shown.isEmpty());
}

TEST(Translation, NothingIsCutOrOverlaidInEitherLanguage) {
    for (const bool inEnglish : {false, true}) {
        SCOPED_TRACE(inEnglish ? "English" : "Japanese");
        std::optional<Translated> english;
        if (inEnglish) {
            english.emplace(QLocale(QStringLiteral("en_US")));
            ASSERT_TRUE(english->loaded);
        }
        for (const bool withMonitors : {false, true}) {
            SCOPED_TRACE(withMonitors ? "a monitor, a phone" : "no monitor, no phone");
            test::StillMenuModel model;
            model.current = {withMonitors, std::nullopt, std::nullopt};
            StillControls controls;
            if (withMonitors) {
                model.names = {"DELL U2415"};
                model.phones = {{"id-1", "Anna's iPhone", 1.0}, {"id-2", "Pixel", 2.0, false, true}};
                DisplayState d;
                d.id = "10ac-a0b8-31304153";
                d.name = "DELL U2415";
                d.features = {{16, {}}, {18, {}}, {96, {0x0F, 0x11}}};
                d.values = {{"16", 30}, {"18", 50}, {"96", 0x11}};
                d.macInput = 0x0F;
                controls.snapshot.displays = {d};
                controls.snapshot.volume = 40;
                controls.snapshot.muted = false;
            }
            MenuContent panel(
                model, nullptr, [](std::function<void()> task) { task(); }, &controls);
            panel.show();
            deliver();
            expectNothingCut(panel);
            panel.hide();
        }

        // The window at its fixed size, in its fullest state: a request that replaced another,
        // under the note that an address is muted.
        std::optional<Server::PendingPair> pending = Server::PendingPair{"p-1", "Anna's iPhone", "149933", "", {}, {}};
        PairWindow window([&] { return pending; });
        window.show();
        deliver();
        expectNothingCut(window);
        pending = Server::PendingPair{"p-2", "Anna's iPhone", "501226", "", {}, {}};
        window.view().pendingChanged();
        deliver();
        ASSERT_TRUE(window.findChild<QLabel*>(QStringLiteral("replacedNotice"))->isVisible());
        expectNothingCut(window);
        window.view().showMuted(QStringLiteral("192.0.2.66"), 10);
        deliver();
        expectNothingCut(window);
        pending.reset();
        window.view().pendingChanged();
        deliver();
        expectNothingCut(window);
        window.hide();
    }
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
