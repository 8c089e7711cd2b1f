#include "gui/menu_content.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <thread>

#include "gui/ui_style.h"

namespace kestrovane {
namespace {

class FakeMenuModel : public MenuModel {
public:
    Status status() const override { return statusValue; }
    std::vector<PairedDevice> devices() const override { return deviceList; }
    void remove(const std::string& id) override {
        removed.push_back(id);
        std::erase_if(deviceList, [&](const PairedDevice& d) { return d.id == id; });
        if (changed) changed();
    }
    bool isKeepingAwake() const override { return awake; }
    void setKeepAwake(bool on) override { awakeCalls.push_back(on); }
    bool loginEnabled() const override { return login; }
    void setLoginEnabled(bool on) override { loginCalls.push_back(on); }  // fails silently: login stays
    void refresh(std::function<void()> completion) override {
        ++refreshes;
        refreshCompletion = std::move(completion);
    }
    void quit() override { ++quits; }
    std::vector<std::string> displayNames() override {
        ++nameReads;
        readOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return names;
    }

    Status statusValue;
    std::vector<PairedDevice> deviceList;
    std::string noMonitorsReason() const override { return reason; }

    std::vector<std::string> names;
    std::string reason;
    bool awake = false;
    bool login = false;
    std::function<void()> changed;

    std::vector<std::string> removed;
    std::vector<bool> awakeCalls;
    std::vector<bool> loginCalls;
    int refreshes = 0;
    std::function<void()> refreshCompletion;
    int quits = 0;
    int nameReads = 0;
    bool readOnMainThread = false;
};

// Runs the background read at once; its result still arrives through the main loop.
void inlineBackground(std::function<void()> task) {
    task();
}

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QStringList texts(const QWidget& panel, const char* name) {
    QStringList out;
    for (auto* l : panel.findChildren<QLabel*>(QString::fromLatin1(name))) out << l->text();
    return out;
}

bool shows(const QWidget& panel, const char* name) {
    auto* w = panel.findChild<QWidget*>(QString::fromLatin1(name));
    return w && !w->isHidden();
}

QColor dotColor(MenuContent& panel) {
    auto* dot = panel.findChild<QLabel*>(QStringLiteral("statusDot"));
    if (!dot) return {};
    const QImage image = dot->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

TEST(MenuContent, LayoutSizes) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    EXPECT_EQ(panel.width(), 300);
    const QMargins margins = panel.layout()->contentsMargins();
    EXPECT_EQ(margins, QMargins(16, 16, 16, 16));
    EXPECT_EQ(panel.layout()->spacing(), 12);
}

struct StatusCase {
    const char* what;
    bool running;
    std::optional<std::string> lastError;
    QString text;
    QColor color;
    std::optional<std::string> notAdvertised = std::nullopt;
};

TEST(MenuContent, StatusRowFollowsTheServer) {
    const StatusCase cases[] = {
        {"running", true, std::nullopt, QStringLiteral("iPhone からの操作を待っています"), ui::runningColor()},
        {"running with an old error", true, std::string("古いエラー"),
         QStringLiteral("iPhone からの操作を待っています"), ui::runningColor()},
        {"failed", false, std::string("ポート 49770 を使えません"), QStringLiteral("ポート 49770 を使えません"),
         ui::stoppedColor()},
        {"starting", false, std::nullopt, QStringLiteral("準備中"), ui::stoppedColor()},
        // Listening is not enough when no phone can find the helper.
        {"running but not advertised", true, std::nullopt,
         QStringLiteral("iPhone から見つけられません: avahi-daemon が動いていません。起動すれば自動で登録します。"),
         ui::stoppedColor(), std::string("daemon not running, waiting for it")},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMenuModel model;
        MenuContent panel(model, nullptr, inlineBackground);
        model.statusValue = {c.running, c.lastError, c.notAdvertised};
        panel.modelChanged();
        EXPECT_EQ(texts(panel, "statusText"), QStringList{c.text});
        EXPECT_EQ(dotColor(panel), c.color);
        const auto* dot = panel.findChild<QLabel*>(QStringLiteral("statusDot"));
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(dot->size(), QSize(8, 8));
    }
}

TEST(MenuContent, HeadingsUseTheSecondaryColourAndCaptionFont) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    EXPECT_EQ(texts(panel, "monitorsHeading"), QStringList{QStringLiteral("モニター")});
    EXPECT_EQ(texts(panel, "phonesHeading"), QStringList{QStringLiteral("組み合わせた iPhone")});
    auto* heading = panel.findChild<QLabel*>(QStringLiteral("monitorsHeading"));
    auto* status = panel.findChild<QLabel*>(QStringLiteral("statusText"));
    EXPECT_LT(heading->palette().color(QPalette::WindowText).alphaF(), 1.0);
    // Smaller than the status line, unless the desktop's small font lifts the caption to its size.
    EXPECT_EQ(heading->font().pixelSize(), std::max(10, ui::smallestReadablePixels()));
    EXPECT_LE(heading->font().pixelSize(), status->font().pixelSize());
}

TEST(MenuContent, NoMonitorUntilNamesArriveThenNamesVerbatimInOrder) {
    FakeMenuModel model;
    model.names = {"DELL U2415", "LEN T24i-10", "<b>HP</b> 27\""};
    MenuContent panel(model, nullptr, inlineBackground);
    EXPECT_EQ(texts(panel, "noMonitors"), QStringList{QStringLiteral("外部モニターが見つかりません")});
    EXPECT_TRUE(texts(panel, "monitorName").isEmpty());

    panel.load();
    EXPECT_TRUE(texts(panel, "monitorName").isEmpty()) << "names arrive through the main loop, not inline";
    deliver();
    EXPECT_EQ(texts(panel, "monitorName"), (QStringList{QStringLiteral("DELL U2415"), QStringLiteral("LEN T24i-10"),
                                                        QStringLiteral("<b>HP</b> 27\"")}));
    EXPECT_FALSE(shows(panel, "noMonitors"));
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("monitorName"))->textFormat(), Qt::PlainText);

    // The panel grows to fit: the names keep their full height and the spacing between them.
    panel.show();
    deliver();  // the reload on showing
    deliver();  // the new rows are shown and laid out
    const auto shown = panel.findChildren<QLabel*>(QStringLiteral("monitorName"));
    ASSERT_EQ(shown.size(), 3);
    for (int i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_GE(shown[i]->height(), shown[i]->sizeHint().height());
        EXPECT_GE(shown[i + 1]->y() - (shown[i]->y() + shown[i]->height()), 12);
    }
    panel.hide();

    // The monitors go away: the line comes back alone.
    model.names.clear();
    panel.load();
    deliver();
    EXPECT_TRUE(texts(panel, "monitorName").isEmpty());
    EXPECT_EQ(texts(panel, "noMonitors"), QStringList{QStringLiteral("外部モニターが見つかりません")});
}

TEST(MenuContent, TheReasonStandsWhereTheMonitorsWouldBe) {
    FakeMenuModel model;
    model.reason = "/dev/i2c-3 を開く権限がありません。";
    MenuContent panel(model, nullptr, inlineBackground);
    panel.load();
    deliver();
    EXPECT_EQ(texts(panel, "noMonitors"), QStringList{QStringLiteral("外部モニターが見つかりません")});
    EXPECT_EQ(texts(panel, "noMonitorsReason"), QStringList{QStringLiteral("/dev/i2c-3 を開く権限がありません。")});
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("noMonitorsReason"))->textFormat(), Qt::PlainText);

    // Monitors found: the names alone, whatever the model still says.
    model.names = {"DELL U2415"};
    panel.load();
    deliver();
    EXPECT_FALSE(shows(panel, "noMonitorsReason"));
    EXPECT_EQ(texts(panel, "monitorName"), QStringList{QStringLiteral("DELL U2415")});
}

TEST(MenuContent, ShowingThePanelReadsNamesOffTheMainThread) {
    FakeMenuModel model;
    model.names = {"DELL U2415"};
    MenuContent panel(model);  // the real background pool
    panel.show();
    QThreadPool::globalInstance()->waitForDone();
    deliver();
    EXPECT_EQ(model.nameReads, 1);
    EXPECT_FALSE(model.readOnMainThread);
    EXPECT_EQ(texts(panel, "monitorName"), QStringList{QStringLiteral("DELL U2415")});

    panel.hide();
    panel.show();
    QThreadPool::globalInstance()->waitForDone();
    deliver();
    EXPECT_EQ(model.nameReads, 2) << "each showing reloads";
}

TEST(MenuContent, NoPhoneShowsTheHint) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    EXPECT_EQ(texts(panel, "noPhones"),
              QStringList{QStringLiteral("まだありません。iPhone のアプリを開いてください。")});
    EXPECT_TRUE(panel.findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^removePhone:"))).isEmpty());
}

TEST(MenuContent, PhonesAreListedInOrderAndRemovedById) {
    FakeMenuModel model;
    model.deviceList = {{"id-1", "Aさんの iPhone", 1.0}, {"id-2", "<i>B</i>", 2.0}};
    MenuContent panel(model, nullptr, inlineBackground);
    model.changed = [&] { panel.modelChanged(); };
    EXPECT_EQ(texts(panel, "phoneName"), (QStringList{QStringLiteral("Aさんの iPhone"), QStringLiteral("<i>B</i>")}));
    EXPECT_FALSE(shows(panel, "noPhones"));

    auto* remove = panel.findChild<QPushButton*>(QStringLiteral("removePhone:id-1"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->text(), QStringLiteral("外す"));
    remove->click();
    EXPECT_EQ(model.removed, std::vector<std::string>{"id-1"});
    EXPECT_EQ(texts(panel, "phoneName"), QStringList{QStringLiteral("<i>B</i>")});
    EXPECT_EQ(panel.findChild<QWidget*>(QStringLiteral("phoneRow:id-1")), nullptr);

    panel.findChild<QPushButton*>(QStringLiteral("removePhone:id-2"))->click();
    EXPECT_EQ(model.removed, (std::vector<std::string>{"id-1", "id-2"}));
    EXPECT_TRUE(texts(panel, "phoneName").isEmpty());
    EXPECT_TRUE(shows(panel, "noPhones"));
    deliver();  // the removed rows are deleted later, without harm
}

TEST(MenuContent, APhoneWhoseKeyIsGoneSaysWhyItMustPairAgain) {
    FakeMenuModel model;
    model.deviceList = {{"id-1", "Aさんの iPhone", 1.0}, {"id-2", "B", 2.0, true}, {"id-3", "C", 3.0, false, true}};
    MenuContent panel(model, nullptr, inlineBackground);
    EXPECT_EQ(texts(panel, "phoneName"),
              (QStringList{QStringLiteral("Aさんの iPhone"), QStringLiteral("B（組み合わせ直しが必要）"),
                           QStringLiteral("C（このスマホの組み合わせが別の場所から使われました）")}));
    EXPECT_NE(panel.findChild<QPushButton*>(QStringLiteral("removePhone:id-2")), nullptr) << "it can be removed";
    EXPECT_NE(panel.findChild<QPushButton*>(QStringLiteral("removePhone:id-3")), nullptr) << "it can be removed";
}

TEST(MenuContent, PhonesAddedElsewhereAppearOnChange) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    model.deviceList = {{"id-9", "新しい iPhone", 3.0}};
    panel.modelChanged();
    EXPECT_EQ(texts(panel, "phoneName"), QStringList{QStringLiteral("新しい iPhone")});
    EXPECT_FALSE(shows(panel, "noPhones"));
}

TEST(MenuContent, SwitchesStartFromTheSystemAndActOnlyOnUserChanges) {
    for (const bool initial : {false, true}) {
        SCOPED_TRACE(initial ? "initially on" : "initially off");
        FakeMenuModel model;
        model.awake = initial;
        model.login = !initial;
        MenuContent panel(model, nullptr, inlineBackground);
        auto* awake = panel.findChild<QCheckBox*>(QStringLiteral("keepAwakeSwitch"));
        auto* login = panel.findChild<QCheckBox*>(QStringLiteral("loginSwitch"));
        ASSERT_NE(awake, nullptr);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(awake->text(), QStringLiteral("画面を自動で消さない"));
        EXPECT_EQ(login->text(), QStringLiteral("ログイン時に起動"));
        EXPECT_EQ(awake->isChecked(), initial);
        EXPECT_EQ(login->isChecked(), !initial);
        panel.show();
        deliver();
        EXPECT_TRUE(model.awakeCalls.empty());
        EXPECT_TRUE(model.loginCalls.empty());

        // The fake's changes fail (its state stays): each switch goes back to what is true.
        awake->click();
        login->click();
        EXPECT_EQ(model.awakeCalls, std::vector<bool>{!initial});
        EXPECT_EQ(model.loginCalls, std::vector<bool>{initial});
        EXPECT_EQ(awake->isChecked(), initial);
        EXPECT_EQ(login->isChecked(), !initial);

        // The system changing underneath (a phone's keep-awake, start-up restoring it) moves the
        // switches with it, without acting on the model.
        model.awake = !initial;
        model.login = initial;
        panel.modelChanged();
        panel.load();
        deliver();
        EXPECT_EQ(awake->isChecked(), !initial);
        EXPECT_EQ(login->isChecked(), initial);
        EXPECT_EQ(model.awakeCalls.size(), 1u);
        EXPECT_EQ(model.loginCalls.size(), 1u);
        panel.hide();
    }
}

TEST(MenuContent, RereadRefreshesThenReloadsNamesWhenTheRefreshCompletes) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    auto* reread = panel.findChild<QPushButton*>(QStringLiteral("refreshButton"));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->text(), QStringLiteral("モニターを読み直す"));
    reread->click();
    EXPECT_EQ(model.refreshes, 1);
    ASSERT_TRUE(model.refreshCompletion);
    EXPECT_EQ(model.nameReads, 0) << "names are read once the refresh is done, not before";

    model.names = {"LEN T24i-10"};
    std::thread ddc(model.refreshCompletion);  // completions arrive on the display queue
    ddc.join();
    deliver();
    EXPECT_EQ(model.nameReads, 1);
    EXPECT_EQ(texts(panel, "monitorName"), QStringList{QStringLiteral("LEN T24i-10")});
}

TEST(MenuContent, QuitEndsTheApplication) {
    FakeMenuModel model;
    MenuContent panel(model, nullptr, inlineBackground);
    auto* quit = panel.findChild<QPushButton*>(QStringLiteral("quitButton"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), QStringLiteral("終了"));
    quit->click();
    EXPECT_EQ(model.quits, 1);
}

TEST(MenuContent, NamesArrivingAfterThePanelIsGoneAreDropped) {
    FakeMenuModel model;
    model.names = {"DELL U2415"};
    {
        MenuContent panel(model, nullptr, inlineBackground);
        panel.load();
    }
    deliver();  // must not touch the destroyed panel
    EXPECT_EQ(model.nameReads, 1);
}

}  // namespace
}  // namespace kestrovane
