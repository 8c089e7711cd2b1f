/*
 * Chooses the interface translation by language alone and loads it from the first directory that
 * yields one, so the order of translationDirs() puts the copy beside the program first.
 */
#include "gui/translation.h"

#include <QCoreApplication>
#include <QTranslator>

namespace kestrovane {

bool loadTranslation(QTranslator& translator, const QLocale& locale, const QStringList& dirs) {
    if (locale.language() == QLocale::Japanese) return false;
    for (const QString& dir : dirs) {
        if (translator.load(QStringLiteral("kestrovane_en"), dir)) return true;
    }
    return false;
}

QStringList translationDirs() {
    const QString program = QCoreApplication::applicationDirPath();
    // For a program in /usr/bin the second entry resolves to /usr/share/kestrovane/translations.
    return {program + QStringLiteral("/translations"), program + QStringLiteral("/../share/kestrovane/translations")};
}

}  // namespace kestrovane
