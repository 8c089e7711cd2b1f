#include "gui/pair_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace kestrovane {
namespace {

// The server's side of a pending pair: the latest request and the decisions it received.
struct FakePending {
    std::optional<Server::PendingPair> current;
    std::vector<std::pair<std::string, bool>> decisions;  // (pending id, approve)
    std::vector<std::string> blocked;
    PairWindowController* controller = nullptr;

    void request(const std::string& id, const std::string& name, const std::string& code,
                 const std::string& from = "192.0.2.10") {
        Server::PendingPair p;
        p.id = id;
        p.deviceName = name;
        p.code = code;
        p.from = from;
        p.decide = [this, id](bool approve) {
            decisions.emplace_back(id, approve);
            current.reset();
            if (controller) controller->pendingChanged();
        };
        p.refuseAndBlock = [this, id] {
            blocked.push_back(id);
            current.reset();
            if (controller) controller->pendingChanged();
        };
        current = std::move(p);
        if (controller) {
            controller->pendingChanged();
            controller->showPairWindow();
        }
    }
    PairView::Pending source() {
        return [this] { return current; };
    }
};

QString labelText(QWidget* root, const char* name) {
    auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<missing>");
}

bool visible(QWidget* root, const char* name) {
    auto* w = root->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(root);
}

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

class PairWindowTest : public ::testing::Test {
protected:
    void SetUp() override { pending.controller = &controller; }
    void TearDown() override { pending.controller = nullptr; }

    PairWindow& window() { return *controller.window(); }
    // The person reads the request: time passes until an answer counts.
    void read() {
        clock.advance(ApprovalGate::kMinShownSeconds);
        window().view().refreshButtons();
    }

    test::FakeClock clock;
    FakePending pending;
    PairWindowController controller{pending.source(), clock};
};

TEST(PairView, SplitsTheCodeIntoTwoGroups) {
    const std::pair<const char*, const char*> cases[] = {
        {"123456", "123 456"}, {"000042", "000 042"}, {"12345", "12345"}, {"", ""}};
    for (const auto& [code, shown] : cases) {
        EXPECT_EQ(PairView::splitCode(QString::fromLatin1(code)), QString::fromLatin1(shown)) << code;
    }
}

TEST_F(PairWindowTest, FirstRequestMakesTheWindowWithNameAndSplitCode) {
    EXPECT_EQ(controller.window(), nullptr) << "no window before the first request";
    pending.request("p1", "Aさんの iPhone", "123456");
    ASSERT_NE(controller.window(), nullptr);
    PairWindow& w = window();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), QStringLiteral("iPhone の追加"));
    EXPECT_EQ(w.size(), QSize(380, 300));
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "not resizable";
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred as made, before a window manager adds its frame (the offscreen one adds a thin one).
    EXPECT_LE((w.geometry().center() - available.center()).manhattanLength(),
              2 * (w.frameGeometry().width() - w.width()) + 2)
        << "centred when made";

    EXPECT_EQ(labelText(&w, "requestLine"), QStringLiteral("「Aさんの iPhone」が接続を求めています"));
    EXPECT_EQ(labelText(&w, "code"), QStringLiteral("123 456"));
    EXPECT_EQ(labelText(&w, "instruction"),
              QStringLiteral("iPhone に出ている数字と同じなら「許可」を押してください。"));
    EXPECT_FALSE(visible(&w, "placeholder"));
    auto* deny = w.findChild<QPushButton*>(QStringLiteral("denyButton"));
    auto* approve = w.findChild<QPushButton*>(QStringLiteral("approveButton"));
    ASSERT_NE(deny, nullptr);
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(deny->text(), QStringLiteral("許可しない"));
    EXPECT_EQ(approve->text(), QStringLiteral("許可"));
    EXPECT_TRUE(approve->isDefault());
    EXPECT_EQ(w.focusWidget(), deny) << "a stray key refuses at worst, never blocks the address";
    EXPECT_LT(deny->mapTo(&w, QPoint()).x(), approve->mapTo(&w, QPoint()).x()) << "refuse left, approve right";
}

TEST_F(PairWindowTest, NamesAreShownAsSentNotAsMarkup) {
    pending.request("p1", "<b>iPhone</b>", "111222");
    auto* line = window().findChild<QLabel*>(QStringLiteral("requestLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_EQ(line->text(), QStringLiteral("「<b>iPhone</b>」が接続を求めています"));
}

TEST_F(PairWindowTest, CodeUsesTheLargeDemiBoldFontWithDigitsOfOneWidth) {
    pending.request("p1", "iPhone", "111111");
    auto* code = window().findChild<QLabel*>(QStringLiteral("code"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->font().pixelSize(), 44);
    EXPECT_GE(code->font().weight(), QFont::DemiBold);
    const QFontMetricsF metrics(code->font());
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("111 111")),
              metrics.horizontalAdvance(QStringLiteral("888 000")));
}

TEST_F(PairWindowTest, ANewerRequestUpdatesTheOpenWindowInPlaceAndReceivesTheDecision) {
    pending.request("p1", "古い iPhone", "111111");
    PairWindow* first = controller.window();
    auto* codeLabel = first->findChild<QLabel*>(QStringLiteral("code"));
    first->move(first->pos() + QPoint(40, 30));
    const QPoint movedTo = first->pos();

    pending.request("p2", "新しい iPhone", "987654");
    EXPECT_EQ(controller.window(), first) << "one window for the whole run";
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("code")), codeLabel);
    EXPECT_EQ(labelText(first, "requestLine"), QStringLiteral("「新しい iPhone」が接続を求めています"));
    EXPECT_EQ(labelText(first, "code"), QStringLiteral("987 654"));
    EXPECT_EQ(first->pos(), movedTo) << "stays where the user left it";

    read();
    first->findChild<QPushButton*>(QStringLiteral("approveButton"))->click();
    EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p2", true}}));
}

TEST_F(PairWindowTest, ReturnApproves) {
    pending.request("p1", "iPhone", "123456");
    PairWindow& w = window();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Focus on the refusing button must not change what Return does.
    w.findChild<QPushButton*>(QStringLiteral("denyButton"))->setFocus();
    read();
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
    EXPECT_FALSE(w.isVisible());
}

TEST_F(PairWindowTest, EachButtonDecidesOnceAndHides) {
    const std::pair<const char*, bool> cases[] = {{"denyButton", false}, {"approveButton", true}};
    for (const auto& [button, approve] : cases) {
        SCOPED_TRACE(button);
        pending.decisions.clear();
        pending.request("p" + std::string(button), "iPhone", "123456");
        read();
        window().findChild<QPushButton*>(QString::fromLatin1(button))->click();
        EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p" + std::string(button), approve}}));
        EXPECT_FALSE(window().isVisible());

        // Shown again without a new request: the placeholder, never the old code.
        controller.showPairWindow();
        EXPECT_TRUE(visible(&window(), "placeholder"));
        EXPECT_EQ(labelText(&window(), "placeholder"),
                  QStringLiteral("iPhone のアプリを開くと、ここに確認の数字が出ます。"));
        EXPECT_FALSE(visible(&window(), "code"));
        EXPECT_FALSE(visible(&window(), "approveButton"));
        window().hide();
    }
}

TEST_F(PairWindowTest, TheCloseBoxHidesAndDecidesNothing) {
    pending.request("p1", "iPhone", "123456");
    PairWindow* w = controller.window();
    EXPECT_TRUE(w->close());
    deliver();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(pending.decisions.empty());
    ASSERT_TRUE(pending.current.has_value()) << "the pairing still waits on the server";

    pending.request("p2", "iPhone", "654321");
    EXPECT_EQ(controller.window(), w) << "closing did not destroy it";
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(labelText(w, "code"), QStringLiteral("654 321"));
}

TEST_F(PairWindowTest, AnApprovingClickCountsOnlyOnceTheRequestHasStoodASecond) {
    pending.request("p1", "iPhone", "123456");
    PairWindow& w = window();
    auto* approve = w.findChild<QPushButton*>(QStringLiteral("approveButton"));
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_TRUE(w.findChild<QPushButton*>(QStringLiteral("denyButton"))->isEnabled()) << "refusing never waits";
    EXPECT_FALSE(visible(&w, "replacedNotice")) << "the first request replaced nothing";
    // Return, which bypasses the disabled button, decides nothing either.
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_TRUE(pending.decisions.empty());
    EXPECT_TRUE(w.isVisible());

    clock.advance(0.99);
    w.view().refreshButtons();
    EXPECT_FALSE(approve->isEnabled());
    clock.advance(0.01);
    w.view().refreshButtons();
    EXPECT_TRUE(approve->isEnabled());

    // A stranger's request takes its place just before the click: the window says so, and the
    // buttons wait again.
    pending.request("p2", "Stranger", "999999");
    EXPECT_TRUE(visible(&w, "replacedNotice"));
    EXPECT_FALSE(approve->isEnabled());
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_TRUE(pending.decisions.empty()) << "the answer meant for p1 went nowhere";
    EXPECT_EQ(labelText(&w, "code"), QStringLiteral("999 999"));

    read();
    w.findChild<QPushButton*>(QStringLiteral("denyButton"))->click();
    EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p2", false}}));
}

// A key event as the window system delivers it, repeats flagged as such.
void key(QWidget* to, QEvent::Type type, int code, bool autoRepeat = false) {
    QKeyEvent event(type, code, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(to, &event);
}

// The window acts on a press it saw begin, after the request had stood a second: never on a key
// that was already down when the request appeared, on its auto-repeat, or on a release alone.
TEST_F(PairWindowTest, OnlyAFreshPressApproves) {
    using Decisions = std::vector<std::pair<std::string, bool>>;
    pending.request("p0", "Earlier", "000000");
    PairWindow& w = window();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    auto* approve = w.findChild<QPushButton*>(QStringLiteral("approveButton"));

    // Return goes down while p0 is shown; p1 takes its place; the key repeats and comes up later.
    key(&w, QEvent::KeyPress, Qt::Key_Return);
    pending.request("p1", "iPhone", "123456");
    read();
    read();
    for (int i = 0; i < 5; ++i) {
        key(&w, QEvent::KeyRelease, Qt::Key_Return, true);
        key(&w, QEvent::KeyPress, Qt::Key_Return, true);
    }
    key(&w, QEvent::KeyRelease, Qt::Key_Return);
    deliver();
    EXPECT_TRUE(pending.decisions.empty()) << "held across the request's arrival";

    // A release whose press this window never saw (pressed in another window, say).
    key(&w, QEvent::KeyRelease, Qt::Key_Enter);
    EXPECT_TRUE(pending.decisions.empty());

    // Pressed within the request's first second, let go after it: begun too soon.
    pending.request("p2", "iPhone", "222222");
    clock.advance(0.5);
    key(&w, QEvent::KeyPress, Qt::Key_Return);
    read();
    key(&w, QEvent::KeyRelease, Qt::Key_Return);
    EXPECT_TRUE(pending.decisions.empty()) << "pressed before the request had stood a second";

    // Space on the approving button follows the same rule: a repeat is no press.
    approve->setFocus();
    key(approve, QEvent::KeyPress, Qt::Key_Space, true);
    key(approve, QEvent::KeyRelease, Qt::Key_Space);
    EXPECT_TRUE(pending.decisions.empty());

    // A fresh press and its release: approved, once.
    key(&w, QEvent::KeyPress, Qt::Key_Return);
    key(&w, QEvent::KeyRelease, Qt::Key_Return);
    EXPECT_EQ(pending.decisions, (Decisions{{"p2", true}}));
    EXPECT_FALSE(w.isVisible());

    // The next request, with no key touched, waits however long it stands.
    pending.request("p3", "iPhone", "333333");
    for (int i = 0; i < 3; ++i) read();
    deliver();
    EXPECT_EQ(pending.decisions, (Decisions{{"p2", true}}));
    EXPECT_TRUE(w.isVisible());
}

// A key event stamped with the window system's time, as X delivers it.
void stamped(QWidget* to, QEvent::Type type, int code, unsigned long long stamp, bool autoRepeat = false) {
    QKeyEvent event(type, code, Qt::NoModifier, QString(), autoRepeat);
    event.setTimestamp(stamp);
    QApplication::sendEvent(to, &event);
}

// X repeats a held key as a release and a press of one time stamp, and Qt often leaves both
// unflagged. Such a pair is a repeat: it neither ends a press nor begins one.
TEST_F(PairWindowTest, ARepeatAsXSendsItIsNoPressEvenUnflagged) {
    using Decisions = std::vector<std::pair<std::string, bool>>;
    pending.request("p1", "iPhone", "123456");
    PairWindow& w = window();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    read();
    const auto repeat = [&w](unsigned long long at) {
        stamped(&w, QEvent::KeyRelease, Qt::Key_Return, at);
        stamped(&w, QEvent::KeyPress, Qt::Key_Return, at);
    };

    // Down since before the request: the window sees only its repeats, then its release.
    for (unsigned long long at = 1000; at < 1200; at += 40) repeat(at);
    stamped(&w, QEvent::KeyRelease, Qt::Key_Return, 1230);
    w.view().settleKeys();
    EXPECT_TRUE(pending.decisions.empty()) << "held across the request's arrival";

    // Pressed now and held: its repeats' releases do not act, not even once the wait is over.
    stamped(&w, QEvent::KeyPress, Qt::Key_Return, 2000);
    for (unsigned long long at = 2660; at < 2800; at += 40) {
        repeat(at);
        w.view().settleKeys();
    }
    deliver();
    EXPECT_TRUE(pending.decisions.empty()) << "a held key approved on a repeat";

    // Let go: the release waits for the press a repeat would bring, then approves, once.
    stamped(&w, QEvent::KeyRelease, Qt::Key_Return, 2810);
    EXPECT_TRUE(pending.decisions.empty()) << "acted before a repeat's press could follow";
    w.view().settleKeys();
    w.view().settleKeys();
    EXPECT_EQ(pending.decisions, (Decisions{{"p1", true}}));
}

TEST_F(PairWindowTest, RefusingNeverWaitsAndBlockingRefusesTheAddress) {
    pending.request("p1", "Flood", "111111", "192.0.2.66");
    PairWindow& w = window();
    auto* deny = w.findChild<QPushButton*>(QStringLiteral("denyButton"));
    auto* block = w.findChild<QPushButton*>(QStringLiteral("blockButton"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->text(), QStringLiteral("1 時間ブロック"));
    EXPECT_TRUE(deny->isEnabled());
    deny->click();  // at once, no second waited
    EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p1", false}}));

    pending.request("p2", "Flood", "222222", "192.0.2.66");
    EXPECT_TRUE(block->isEnabled());
    block->click();
    EXPECT_EQ(pending.blocked, std::vector<std::string>{"p2"});
    EXPECT_EQ(pending.decisions.size(), 1u) << "blocking is its own decision";
    EXPECT_FALSE(w.isVisible());
}

// A stream of requests updates the open window in place: it is brought forward once, for the
// request that found it hidden, and never takes the focus back from where the person went.
TEST_F(PairWindowTest, TheWindowIsBroughtForwardOncePerRequestThatFindsItHidden) {
    pending.request("p1", "Flood", "111111", "192.0.2.66");
    PairWindow& w = window();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QWidget elsewhere;
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    for (int i = 2; i < 6; ++i) {
        pending.request("p" + std::to_string(i), "Flood", "22222" + std::to_string(i), "192.0.2.66");
        deliver();
        EXPECT_EQ(QApplication::activeWindow(), &elsewhere) << i;
    }
    EXPECT_EQ(labelText(&w, "code"), QStringLiteral("222 225"));
    // Closed by the person: the same request does not bring it back; the next one does.
    w.close();
    controller.showPairWindow();
    EXPECT_FALSE(w.isVisible());
    pending.request("p6", "Phone", "666666", "192.0.2.5");
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(&w));
}

TEST_F(PairWindowTest, AMutedAddressIsToldOnceAndItsWithdrawnRequestLeavesTheWindowOpen) {
    pending.request("p1", "Flood", "111111", "192.0.2.66");
    PairWindow& w = window();
    EXPECT_FALSE(visible(&w, "mutedNotice"));
    // The server mutes the address and takes its request off the screen in one change.
    controller.noteMuted("192.0.2.66", 10);
    pending.current.reset();
    controller.pendingChanged();
    EXPECT_TRUE(w.isVisible()) << "stays to say why the request went";
    EXPECT_TRUE(visible(&w, "mutedNotice"));
    EXPECT_EQ(labelText(&w, "mutedNotice"),
              QStringLiteral("192.0.2.66 からの組み合わせの要求が続いたため、10 分間受け付けません。"));
    EXPECT_TRUE(visible(&w, "placeholder"));
    // Said once: hidden, then shown for the next request, it is gone.
    w.close();
    pending.request("p2", "Phone", "222222", "192.0.2.5");
    EXPECT_FALSE(visible(&w, "mutedNotice"));
}

// A request that waited while the person had closed the window counts its second from when the
// window shows it again (here: to say that another address was muted).
TEST_F(PairWindowTest, ARequestShownAgainWaitsItsSecondAgain) {
    pending.request("p1", "iPhone", "123456", "192.0.2.5");
    PairWindow& w = window();
    w.close();
    clock.advance(30);
    controller.noteMuted("192.0.2.66", 10);
    ASSERT_TRUE(w.isVisible());
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    auto* approve = w.findChild<QPushButton*>(QStringLiteral("approveButton"));
    EXPECT_FALSE(approve->isEnabled());
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_TRUE(pending.decisions.empty()) << "approved the moment the window came back";
    read();
    EXPECT_TRUE(approve->isEnabled());
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_EQ(pending.decisions, (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
}

TEST_F(PairWindowTest, AWithdrawnRequestClosesTheWindow) {
    pending.request("p1", "iPhone", "123456");
    ASSERT_TRUE(window().isVisible());
    pending.current.reset();  // its phone closed the connection
    controller.pendingChanged();
    EXPECT_FALSE(window().isVisible());
    EXPECT_TRUE(pending.decisions.empty());
}

TEST_F(PairWindowTest, ControlCharactersOfANameAreReplaced) {
    pending.request("p1",
                    "Evil\r\x1b[8m\xE2\x80\xAE"
                    "x",
                    "123456");
    EXPECT_EQ(labelText(&window(), "requestLine"),
              QStringLiteral("「Evil\uFFFD\uFFFD[8m\uFFFDx」が接続を求めています"));
}

}  // namespace
}  // namespace kestrovane
