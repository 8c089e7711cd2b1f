// What assistive technology and the eye get from the panel and the pair window: a name and a
// description on every control, readable secondary text, no text below the desktop's small font,
// and room around button texts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "fakes/still_menu_model.h"
#include "gui/menu_content.h"
#include "gui/monitor_controls.h"
#include "gui/pair_window.h"
#include "gui/ui_style.h"

namespace kestrovane {
namespace {

class StillControls : public MonitorControlsModel {
public:
    Snapshot read() override {
        DisplayState d;
        d.id = "10ac-a0b8-31304153";
        d.name = "DELL U2415";
        d.features = {{16, {}}, {18, {}}, {98, {}}, {96, {0x0F, 0x11}}};
        d.values = {{"16", 30}, {"96", 0x11}};
        d.macInput = 0x0F;
        return {{d}, 40, false};
    }
    void set(const std::string&, std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {
    }
    void reread(std::function<void()>) override {}
    bool setVolume(int) override { return true; }
    bool setMuted(bool) override { return true; }
};

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void expectEveryControlDescribed(const QWidget& root) {
    int controls = 0;
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        if (!qobject_cast<const QAbstractButton*>(w) && !qobject_cast<const QAbstractSlider*>(w) &&
            !qobject_cast<const QComboBox*>(w)) {
            continue;
        }
        // A menu's own pop-up list and its scroll bars are the menu's parts, not controls of ours.
        bool part = false;
        for (const QWidget* p = w->parentWidget(); p && p != &root; p = p->parentWidget()) {
            part = part || qobject_cast<const QComboBox*>(p) || p->isWindow();
        }
        if (part) continue;
        ++controls;
        SCOPED_TRACE(w->objectName().toStdString() + " " + w->metaObject()->className());
        EXPECT_FALSE(w->accessibleName().isEmpty());
        EXPECT_FALSE(w->accessibleDescription().isEmpty());
    }
    EXPECT_GT(controls, 0);
}

TEST(Accessibility, EveryControlOfThePanelAndTheWindowHasANameAndADescription) {
    test::StillMenuModel model;
    model.names = {"DELL U2415"};
    model.phones = {{"id-1", "Aさんの iPhone", 1.0}};
    StillControls controls;
    MenuContent panel(
        model, nullptr, [](std::function<void()> task) { task(); }, &controls);
    panel.load();
    deliver();
    ASSERT_NE(panel.findChild<QAbstractSlider*>(QStringLiteral("brightnessSlider")), nullptr);
    expectEveryControlDescribed(panel);
    auto* remove = panel.findChild<QPushButton*>(QStringLiteral("removePhone:id-1"));
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(remove->accessibleName().contains(QStringLiteral("Aさんの iPhone"))) << "says which phone it removes";

    Server::PendingPair pending;
    pending.deviceName = "Aさんの iPhone";
    pending.code = "123456";
    PairWindow window([&] { return std::optional<Server::PendingPair>(pending); });
    expectEveryControlDescribed(window);
}

TEST(Accessibility, SecondaryTextKeepsAContrastOfFourAndAHalf) {
    struct Case {
        const char* what;
        QColor text;
        QColor background;
    };
    const Case cases[] = {
        {"light", QColor(0, 0, 0), QColor(255, 255, 255)},
        {"light grey window", QColor(0, 0, 0), QColor(0xEF, 0xEF, 0xEF)},
        {"dark", QColor(0xFC, 0xFC, 0xFC), QColor(0x2A, 0x2E, 0x32)},
        {"dark on mid grey", QColor(0xE0, 0xE0, 0xE0), QColor(0x50, 0x50, 0x50)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QColor secondary = ui::secondaryTextColor(c.text, c.background);
        EXPECT_GE(ui::contrastRatio(secondary, c.background), 4.5);
        EXPECT_LT(ui::contrastRatio(secondary, c.background), ui::contrastRatio(c.text, c.background))
            << "still quieter than the primary text";
    }
    EXPECT_NEAR(ui::contrastRatio(QColor(0, 0, 0), QColor(255, 255, 255)), 21.0, 0.01);

    // The panel's headings, on the panel's own palette.
    test::StillMenuModel model;
    model.names = {"DELL U2415"};
    model.phones = {{"id-1", "Aさんの iPhone", 1.0}};
    MenuContent panel(model, nullptr, [](std::function<void()> task) { task(); });
    for (const char* name : {"monitorsHeading", "phonesHeading"}) {
        auto* heading = panel.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(heading, nullptr);
        EXPECT_GE(ui::contrastRatio(heading->palette().color(QPalette::WindowText),
                                    heading->palette().color(QPalette::Window)),
                  4.5)
            << name;
    }
}

TEST(Accessibility, NoTextBelowTheDesktopsSmallFontAndButtonsKeepTheirPadding) {
    for (const QFont& f : {ui::captionFont(), ui::calloutFont(), ui::bodyFont(), ui::headlineFont()}) {
        EXPECT_GE(f.pixelSize(), ui::smallestReadablePixels());
    }
    EXPECT_LE(ui::captionFont().pixelSize(), ui::calloutFont().pixelSize()) << "the scale keeps its order";

    test::StillMenuModel model;
    model.names = {"DELL U2415"};
    model.phones = {{"id-1", "Aさんの iPhone", 1.0}};
    StillControls controls;
    MenuContent panel(
        model, nullptr, [](std::function<void()> task) { task(); }, &controls);
    panel.load();
    deliver();
    panel.show();
    deliver();
    for (auto* button : panel.findChildren<QPushButton*>()) {
        if (button->isFlat() || button->isHidden()) continue;
        SCOPED_TRACE(button->objectName().toStdString());
        const int text = button->fontMetrics().horizontalAdvance(button->text());
        EXPECT_GE(button->width(), text + 2 * 12);
    }
    panel.hide();
}

TEST(Accessibility, AWrappedJapaneseLineDoesNotEndOnALoneCharacter) {
    const QString text = QStringLiteral("まだありません。iPhone のアプリを開いてください。");
    const QFont font = ui::calloutFont();
    // A width at which plain wrapping leaves "い。" alone on the last line.
    int width = 0;
    for (int w = 120; w < 400 && width == 0; ++w) {
        if (ui::lastLineCharacters(text, font, w) == 1) width = w;
    }
    ASSERT_GT(width, 0) << "no width gives a lone last character with this font";

    QLabel label(text);
    label.setFont(font);
    label.setWordWrap(true);
    ui::avoidLoneLastCharacter(&label);
    label.resize(width, 200);
    label.show();
    deliver();
    EXPECT_EQ(label.text(), text) << "the text itself is unchanged";
    EXPECT_GE(ui::lastLineCharacters(text, font, label.contentsRect().width()), 2);

    // Where the text wraps well anyway, nothing is narrowed.
    label.resize(2000, 200);
    deliver();
    EXPECT_EQ(label.contentsMargins(), QMargins());
    label.hide();
}

}  // namespace
}  // namespace kestrovane
