#include "gui/system_text.h"

#include <QCoreApplication>
#include <array>
#include <cstddef>

namespace kestrovane {

namespace {

enum class Beside {
    sameLine,    // "組み合わせた iPhone · Paired phones"
    inBrackets,  // "外す (Remove)"
    nextLine,    // "許可しない\nDon't Allow"
};

struct Row {
    SystemText text;
    const char* japanese;
    Beside english;
};

constexpr const char* kContext = "SystemText";

// In the order of the enum: row i is SystemText i.
constexpr std::array kRows{
    Row{SystemText::waiting, QT_TRANSLATE_NOOP("SystemText", "iPhone からの操作を待っています"), Beside::nextLine},
    Row{SystemText::gettingReady, QT_TRANSLATE_NOOP("SystemText", "準備中"), Beside::nextLine},
    Row{SystemText::monitorsHeading, QT_TRANSLATE_NOOP("SystemText", "モニター"), Beside::sameLine},
    Row{SystemText::noMonitors, QT_TRANSLATE_NOOP("SystemText", "外部モニターが見つかりません"), Beside::nextLine},
    Row{SystemText::phonesHeading, QT_TRANSLATE_NOOP("SystemText", "組み合わせた iPhone"), Beside::sameLine},
    Row{SystemText::noPhones, QT_TRANSLATE_NOOP("SystemText", "まだありません。iPhone のアプリを開いてください。"),
        Beside::nextLine},
    Row{SystemText::removePhone, QT_TRANSLATE_NOOP("SystemText", "外す"), Beside::inBrackets},
    Row{SystemText::keepAwake, QT_TRANSLATE_NOOP("SystemText", "画面を自動で消さない"), Beside::nextLine},
    Row{SystemText::startAtLogin, QT_TRANSLATE_NOOP("SystemText", "ログイン時に起動"), Beside::nextLine},
    Row{SystemText::readMonitorsAgain, QT_TRANSLATE_NOOP("SystemText", "モニターを読み直す"), Beside::nextLine},
    Row{SystemText::quit, QT_TRANSLATE_NOOP("SystemText", "終了"), Beside::nextLine},
    Row{SystemText::pairTitle, QT_TRANSLATE_NOOP("SystemText", "iPhone の追加"), Beside::sameLine},
    Row{SystemText::wantsToConnect, QT_TRANSLATE_NOOP("SystemText", "「%1」が接続を求めています"), Beside::nextLine},
    Row{SystemText::sameNumber,
        QT_TRANSLATE_NOOP("SystemText", "iPhone に出ている数字と同じなら「許可」を押してください。"), Beside::nextLine},
    Row{SystemText::dontAllow, QT_TRANSLATE_NOOP("SystemText", "許可しない"), Beside::nextLine},
    Row{SystemText::allow, QT_TRANSLATE_NOOP("SystemText", "許可"), Beside::nextLine},
    Row{SystemText::pairPlaceholder,
        QT_TRANSLATE_NOOP("SystemText", "iPhone のアプリを開くと、ここに確認の数字が出ます。"), Beside::nextLine},
};

constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].text) != i) return false;
    }
    return true;
}
static_assert(inEnumOrder(), "kRows must list the texts in the order of SystemText");

constexpr std::array kAll = [] {
    std::array<SystemText, kRows.size()> all{};
    for (std::size_t i = 0; i < kRows.size(); ++i) all[i] = kRows[i].text;
    return all;
}();

const Row& rowOf(SystemText text) {
    return kRows[static_cast<std::size_t>(text)];
}

// The English, or nothing when no translation of this text is installed.
QString englishOf(const Row& row) {
    const QString japanese = QString::fromUtf8(row.japanese);
    const QString english = QCoreApplication::translate(kContext, row.japanese);
    return english == japanese ? QString() : english;
}

}  // namespace

std::span<const SystemText> allSystemTexts() {
    return kAll;
}

QString japaneseOf(SystemText text) {
    return QString::fromUtf8(rowOf(text).japanese);
}

QString systemText(SystemText text) {
    const Row& row = rowOf(text);
    const QString japanese = QString::fromUtf8(row.japanese);
    const QString english = englishOf(row);
    if (english.isEmpty()) return japanese;
    switch (row.english) {
        case Beside::sameLine:
            return japanese + QStringLiteral(" · ") + english;
        case Beside::inBrackets:
            return japanese + QStringLiteral(" (") + english + QLatin1Char(')');
        case Beside::nextLine:
            break;
    }
    return japanese + QLatin1Char('\n') + english;
}

QString spokenForm(const QString& text) {
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    if (newline < 0) return text;
    QString rest = text.mid(newline + 1);
    rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.left(newline) + QStringLiteral(" (") + rest + QLatin1Char(')');
}

bool englishBeside() {
    return !englishOf(rowOf(SystemText::quit)).isEmpty();
}

}  // namespace kestrovane
