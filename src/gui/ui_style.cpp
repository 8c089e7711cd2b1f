#include "gui/ui_style.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>

#include "gui/system_text.h"

namespace kestrovane::ui {

namespace {

QFont exactly(int pixels, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont sized(int pixels, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    // No step of the scale goes below the desktop's small font.
    font.setPixelSize(std::max(pixels, smallestReadablePixels()));
    font.setWeight(weight);
    return font;
}

bool digitsOfOneWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal first = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char c = '1'; c <= '9'; ++c) {
        if (metrics.horizontalAdvance(QLatin1Char(c)) != first) return false;
    }
    return true;
}

constexpr std::array kRoundedFamilies{"M PLUS Rounded 1c", "Rounded Mplus 1c", "Nunito", "Varela Round", "Comfortaa"};

}  // namespace

QFont headlineFont() {
    return sized(13, QFont::DemiBold);
}
QFont bodyFont() {
    return sized(13, QFont::Normal);
}
QFont calloutFont() {
    return sized(12, QFont::Normal);
}
QFont captionFont() {
    return sized(10, QFont::Normal);
}

QFont codeFont() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : kRoundedFamilies) {
        if (installed.contains(QString::fromUtf8(family))) {
            QFont font = exactly(44, QFont::DemiBold);
            font.setFamilies({QString::fromUtf8(family)});
            if (digitsOfOneWidth(font)) return font;
        }
    }
    QFont font = exactly(44, QFont::DemiBold);
    if (digitsOfOneWidth(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(44);
    fixed.setWeight(QFont::DemiBold);
    return fixed;
}

QColor runningColor() {
    return QColor(0x34, 0xC7, 0x59);
}
QColor stoppedColor() {
    return QColor(0xFF, 0x95, 0x00);
}

int smallestReadablePixels() {
    // Without a desktop theme Qt answers a generic 12 pt for the small font, larger than its 9 pt
    // general font; a small font is never larger than the general one.
    const int small = QFontInfo(QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont)).pixelSize();
    const int general = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).pixelSize();
    return std::min(small, general);
}

namespace {

double luminance(const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor over(const QColor& fg, const QColor& bg) {
    const double a = fg.alphaF();
    return QColor::fromRgbF(static_cast<float>(fg.redF() * a + bg.redF() * (1 - a)),
                            static_cast<float>(fg.greenF() * a + bg.greenF() * (1 - a)),
                            static_cast<float>(fg.blueF() * a + bg.blueF() * (1 - a)));
}

}  // namespace

double contrastRatio(const QColor& foreground, const QColor& background) {
    const double a = luminance(over(foreground, background));
    const double b = luminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor secondaryTextColor(const QColor& text, const QColor& background) {
    QColor color = secondaryTextColor(text);
    while (color.alphaF() < 1.0f && contrastRatio(color, background) < 4.5) {
        color.setAlphaF(std::min(1.0f, color.alphaF() + 0.05f));
    }
    return color;
}

QColor secondaryTextColor(const QColor& text) {
    QColor color = text;
    color.setAlphaF(0.55f);
    return color;
}

namespace {

// What each control of the panel and the pair window does, by object name (a prefix ends in ':').
struct Description {
    const char* object;
    const char* text;
};

QString describe(const QString& object) {
    static const Description table[] = {
        {"keepAwakeSwitch", QT_TRANSLATE_NOOP("Accessibility", "オンの間、画面が自動で消えません")},
        {"loginSwitch", QT_TRANSLATE_NOOP("Accessibility", "ログインしたときにこのアプリを起動します")},
        {"refreshButton", QT_TRANSLATE_NOOP("Accessibility", "すべてのモニターの情報を読み直します")},
        {"quitButton", QT_TRANSLATE_NOOP("Accessibility", "このアプリを終了します")},
        {"removePhone:", QT_TRANSLATE_NOOP("Accessibility", "この iPhone との組み合わせを解除します")},
        {"approveButton", QT_TRANSLATE_NOOP("Accessibility", "この iPhone との組み合わせを許可します")},
        {"denyButton", QT_TRANSLATE_NOOP("Accessibility", "この iPhone との組み合わせを断ります")},
        {"blockButton",
         QT_TRANSLATE_NOOP("Accessibility", "組み合わせを断り、この機器のアドレスからの要求を 1 時間受け付けません")},
    };
    for (const Description& d : table) {
        const QString key = QString::fromLatin1(d.object);
        if (key.endsWith(QLatin1Char(':')) ? object.startsWith(key) : object == key) {
            return QCoreApplication::translate("Accessibility", d.text);
        }
    }
    return {};
}

// A button keeps room around its text whatever the style or the font does to it.
void keepPadding(QPushButton* button) {
    if (button->isFlat()) return;
    // Measured line by line: a text in two languages is two lines.
    const QFontMetrics metrics(button->font());
    const QStringList lines = button->text().split(QLatin1Char('\n'));
    int widest = 0;
    for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
    const QSize text(widest, metrics.height() * static_cast<int>(lines.size()));
    const QSize least(text.width() + 2 * 12, text.height() + 2 * 5);
    button->setMinimumSize(button->minimumSize().expandedTo(least));
}

}  // namespace

void finishControls(QWidget* root) {
    for (QWidget* w : root->findChildren<QWidget*>()) {
        const bool control =
            qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) || qobject_cast<QComboBox*>(w);
        if (!control) continue;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (w->accessibleName().isEmpty()) {
                // A text in two languages is two lines on the button and one name when read out.
                QString name = spokenForm(button->text());
                // A row's remove button says which phone it removes.
                if (w->objectName().startsWith(QStringLiteral("removePhone:")) && w->parentWidget()) {
                    if (auto* label = w->parentWidget()->findChild<QLabel*>(QStringLiteral("phoneName"))) {
                        name = QCoreApplication::translate("Accessibility", "%1 を外す").arg(label->text());
                        // The button's own word stays in the name, as the button shows it.
                        if (englishBeside()) {
                            name += QStringLiteral(" (") + japaneseOf(SystemText::removePhone) + QLatin1Char(')');
                        }
                    }
                }
                w->setAccessibleName(name);
            }
            if (auto* push = qobject_cast<QPushButton*>(w)) keepPadding(push);
        }
        if (w->accessibleDescription().isEmpty()) w->setAccessibleDescription(describe(w->objectName()));
    }
}

namespace {

// Measured through the same text formatting QLabel paints plain text with (Qt::TextWordWrap), so
// the guard below decides on the lines the person sees; that wrapping never breaks inside a word,
// where a QTextLayout set to break anywhere would.
int wrappedHeight(const QString& text, const QFontMetrics& metrics, int width) {
    return metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text).height();
}

bool counted(QChar c) {
    return !c.isPunct() && !c.isSpace();
}

// The text without its last n counted characters and whatever follows them.
QString withoutLast(const QString& text, int n) {
    int end = static_cast<int>(text.size());
    while (n > 0 && end > 0) {
        if (counted(text.at(end - 1))) --n;
        --end;
    }
    return text.left(end);
}

}  // namespace

int lastLineCharacters(const QString& text, const QFont& font, int width) {
    if (width <= 0 || text.isEmpty()) return -1;
    const QFontMetrics metrics(font);
    const int height = wrappedHeight(text, metrics, width);
    if (height <= wrappedHeight(text.left(1), metrics, width)) return -1;
    // The last line goes away once all of its characters are taken off the end.
    const auto total = std::count_if(text.begin(), text.end(), counted);
    for (int n = 1; n < total; ++n) {
        if (wrappedHeight(withoutLast(text, n), metrics, width) < height) return n;
    }
    return static_cast<int>(total);
}

namespace {

// Whether the last line holds a single character: taking that one off the end (with the
// punctuation after it) takes a line away.
bool paragraphEndsOnLoneCharacter(const QString& text, const QFontMetrics& metrics, int width) {
    if (width <= 0 || text.isEmpty()) return false;
    const int height = wrappedHeight(text, metrics, width);
    if (height <= wrappedHeight(text.left(1), metrics, width)) return false;
    return wrappedHeight(withoutLast(text, 1), metrics, width) < height;
}

// The same for each paragraph: a Japanese text with its English on the line below ends a line
// of its own before the English begins.
bool endsOnLoneCharacter(const QString& text, const QFontMetrics& metrics, int width) {
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    return std::any_of(paragraphs.begin(), paragraphs.end(),
                       [&](const QString& p) { return paragraphEndsOnLoneCharacter(p, metrics, width); });
}

class LoneCharacterGuard final : public QObject {
public:
    explicit LoneCharacterGuard(QLabel* label) : QObject(label) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A resize is the usual cause, but QLabel::setText sends no event of its own: checking
        // again just before painting catches a new text too (and costs three measurements when
        // nothing changed). The label paints with the margins set here, in the same pass.
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange || event->type() == QEvent::Paint) {
            adjust(static_cast<QLabel*>(watched));
        }
        return false;
    }

private:
    static void adjust(QLabel* label) {
        if (!label->wordWrap()) return;
        const QString text = label->text();
        const QFontMetrics metrics(label->font());
        // The width the text is wrapped at when nothing is narrowed: the label's own margin and
        // indent stay where they are.
        const QMargins current = label->contentsMargins();
        const int full = label->contentsRect().width() + current.left() + current.right() - 2 * label->margin() -
                         std::max(label->indent(), 0);
        const int step = metrics.horizontalAdvance(QChar(0x3042));
        int narrower = 0;
        // A few steps at most: each moves one more character down to the last line.
        for (int i = 0; i < 3 && endsOnLoneCharacter(text, metrics, full - narrower); ++i) narrower += step;
        if (narrower > 0 && endsOnLoneCharacter(text, metrics, full - narrower)) narrower = 0;
        // A centred label stays centred: the room is taken from both sides.
        const bool centred = label->alignment() & Qt::AlignHCenter;
        const QMargins margins =
            centred ? QMargins(narrower / 2, 0, narrower - narrower / 2, 0) : QMargins(0, 0, narrower, 0);
        if (current != margins) label->setContentsMargins(margins);
    }
};

}  // namespace

void avoidLoneLastCharacter(QLabel* label) {
    if (label->findChild<LoneCharacterGuard*>(QString(), Qt::FindDirectChildrenOnly)) return;
    label->installEventFilter(new LoneCharacterGuard(label));
}

}  // namespace kestrovane::ui
