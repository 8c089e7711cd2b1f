// What assistive technology and the eye get from the panel and the pair window: a name and a
// description on every control, readable secondary text, no text below the desktop's small font,
// and room around button texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "fakes/still_menu_model.h"
#include "gui/menu_content.h"
#include "gui/monitor_controls.h"
#include "gui/pair_window.h"
#include "gui/panel_popup.h"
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
        return {{d}, 40, false, {}, {}, {}, {}};
    }
    void set(const std::string&, std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {
    }
    void reread(std::function<void()>) override {}
    bool setVolume(int) override { return true; }
    bool setMuted(bool) override { return true; }
    void applyScene(const std::string&, std::function<void(std::optional<std::string>)>) override {}
    void setAll(std::int64_t, std::int64_t, std::function<void(std::optional<std::string>)>) override {}
    void setKeepSettings(const std::string&, bool, std::function<void(std::optional<std::string>)>) override {}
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

// Where the ink of an image is: the rows with ink, grouped into lines (a line is a run of rows
// with no blank row between), and the width of the ink on the last line.
struct Ink {
    int lines = 0;
    int lastLineWidth = 0;
};

Ink inkOf(const QImage& painted) {
    const QImage image = painted.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> seen;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++seen[image.pixel(x, y)];
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        if (it.value() > most) std::tie(background, most) = std::pair(it.key(), it.value());
    }
    const auto ink = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
                   std::abs(qBlue(p) - qBlue(background)) >
               96;
    };
    Ink result;
    int lastTop = -1;
    int lastBottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        bool any = false;
        for (int x = 0; x < image.width() && !any; ++x) any = ink(x, y);
        if (!any) continue;
        if (y != lastBottom + 1 || lastBottom < 0) ++result.lines, lastTop = y;
        lastBottom = y;
    }
    if (result.lines == 0) return result;
    int left = image.width();
    int right = -1;
    for (int y = lastTop; y <= lastBottom; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (ink(x, y)) left = std::min(left, x), right = std::max(right, x);
        }
    }
    result.lastLineWidth = right - left + 1;
    return result;
}

// The text's last character and the punctuation after it ("い。"), painted alone in this font.
int tailInkWidth(const QString& text, const QFont& font) {
    int start = static_cast<int>(text.size()) - 1;
    while (start > 0 && (text.at(start).isPunct() || text.at(start).isSpace())) --start;
    QImage image(400, 80, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRect(10, 10, 380, 60), Qt::AlignLeft | Qt::AlignTop, text.mid(start));
    painter.end();
    return inkOf(image).lastLineWidth;
}

// Fails when a wrapped label, as painted in its window, ends on one character and its punctuation
// ("い。" alone): that last line's ink is then hardly wider than those two painted alone. Found in
// the label's pixels, not by measuring the text again.
void expectNoLoneLastCharacter(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_NE(label, nullptr) << name;
    ASSERT_TRUE(label->isVisible()) << name;
    const Ink painted = inkOf(label->grab().toImage());
    ASSERT_GT(painted.lines, 0) << name << " shows nothing";
    if (painted.lines == 1) return;
    const int tail = tailInkWidth(label->text(), label->font());
    const int halfCharacter = QFontMetrics(label->font()).horizontalAdvance(QChar(0x3042)) / 2;
    EXPECT_GT(painted.lastLineWidth, tail + halfCharacter)
        << name << " ends on a lone character: \"" << label->text().toStdString() << "\" at "
        << label->contentsRect().width() << " px";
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

    // A new text in a label that keeps its size (setText sends no resize) is kept from it too.
    label.setText(QStringLiteral("iPhone"));
    label.resize(width, 200);
    deliver();
    ASSERT_EQ(label.contentsMargins(), QMargins()) << "one line: nothing to narrow";
    label.setText(text);
    deliver();
    EXPECT_GE(ui::lastLineCharacters(text, font, label.contentsRect().width()), 2);
    label.hide();
}

// The same, in the windows as they are laid out and painted: the panel in its pop-up and the pair
// window at their real sizes, with the texts that wrap in Japanese.
TEST(Accessibility, LaidOutJapaneseLinesDoNotEndOnALoneCharacter) {
    test::StillMenuModel model;
    model.names = {"DELL U2415"};
    model.current = {true, std::nullopt, std::string("daemon not running, waiting for it")};
    auto* panel = new MenuContent(model, nullptr, [](std::function<void()> task) { task(); });
    PanelPopup popup(panel);
    panel->load();
    deliver();
    popup.fit();
    popup.show();
    deliver();
    expectNoLoneLastCharacter(*panel, "noPhones");
    expectNoLoneLastCharacter(*panel, "statusText");
    // A text set later, with no resize, is kept from it too.
    model.current = {true, std::nullopt, std::nullopt};
    panel->modelChanged();
    deliver();
    model.current = {true, std::nullopt, std::string("system bus not available (Daemon not running), waiting for it")};
    panel->modelChanged();
    deliver();
    expectNoLoneLastCharacter(*panel, "statusText");
    popup.hide();

    std::optional<Server::PendingPair> pending;
    PairWindow window([&] { return pending; });
    window.show();
    deliver();
    expectNoLoneLastCharacter(window, "placeholder");
    pending = Server::PendingPair{"p-1", "山田の iPhone", "149933", "192.0.2.10", {}, {}};
    window.view().pendingChanged();
    deliver();
    expectNoLoneLastCharacter(window, "instruction");
    pending = Server::PendingPair{"p-2", "山田の iPhone", "501226", "192.0.2.10", {}, {}};
    window.view().pendingChanged();
    deliver();
    expectNoLoneLastCharacter(window, "replacedNotice");
    expectNoLoneLastCharacter(window, "instruction");
    window.hide();
}

}  // namespace
}  // namespace kestrovane
