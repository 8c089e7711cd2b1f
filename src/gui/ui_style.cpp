#include "gui/ui_style.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QString>
#include <array>

namespace kestrovane::ui {

namespace {

QFont sized(int pixels, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixels);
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
            QFont font = sized(44, QFont::DemiBold);
            font.setFamilies({QString::fromUtf8(family)});
            if (digitsOfOneWidth(font)) return font;
        }
    }
    QFont font = sized(44, QFont::DemiBold);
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

QColor secondaryTextColor(const QColor& text) {
    QColor color = text;
    color.setAlphaF(0.55f);
    return color;
}

}  // namespace kestrovane::ui
