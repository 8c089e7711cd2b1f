#pragma once

#include <QString>
#include <span>

namespace kestrovane {

// The panel's and the pair window's own texts, the ones this helper has always shown and that its
// users and their guides know by their Japanese. They are shown exactly as written in every
// locale; a reader of another language gets the English beside them, never instead of them. (The
// texts added since then are translated as usual and stand alone in English.)
//
// Each text has one source: its Japanese in the table of system_text.cpp, its English in the
// translation file under the context "SystemText".
enum class SystemText {
    waiting,       // status: phones can reach the helper
    gettingReady,  // status: not listening yet
    monitorsHeading,
    noMonitors,
    phonesHeading,
    noPhones,
    removePhone,
    keepAwake,
    startAtLogin,
    readMonitorsAgain,
    quit,
    pairTitle,
    wantsToConnect,  // holds %1, the phone's name, in both languages
    sameNumber,
    dontAllow,
    allow,
    pairPlaceholder,
};

// Every one of them, in the order above.
std::span<const SystemText> allSystemTexts();

// The Japanese, as written.
QString japaneseOf(SystemText text);

// What a widget shows: the Japanese alone when no English translation is installed (a Japanese
// locale), otherwise the Japanese with its English beside it, on the same line for headings and
// titles, in brackets for a small link, and on a line of its own for sentences, buttons and
// switches, so the two never squeeze a narrow panel into one long line.
QString systemText(SystemText text);

// A control's text on one line, as assistive technology reads its name: "許可\nAllow" becomes
// "許可 (Allow)"; a text of one line is returned as it is.
QString spokenForm(const QString& text);

// Whether texts are shown with English beside them (a translation is installed).
bool englishBeside();

}  // namespace kestrovane
