#pragma once

#include <QLocale>
#include <QStringList>

class QTranslator;

namespace kestrovane {

// The interface's texts are written in Japanese and shown as they are to a Japanese locale; any
// other locale gets the English translation. Returns whether one was loaded into `translator`
// (false for a Japanese locale, or when no translation file is found in `dirs`).
bool loadTranslation(QTranslator& translator, const QLocale& locale, const QStringList& dirs);

// Where the translation files lie: beside the program in the build tree, under share/kestrovane
// once installed.
QStringList translationDirs();

}  // namespace kestrovane
