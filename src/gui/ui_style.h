#pragma once

#include <QColor>
#include <QFont>

class QLabel;
class QWidget;

namespace kestrovane::ui {

// Text styles of the panel and the pair window. The layout sizes (300 wide panel, 380 x 300 window,
// paddings and spacings) are logical pixels, so the text styles are too, one pixel per point of the
// type scale they stand for; Qt scales all of them together on high-density screens.
//
//   headline  13 px, DemiBold   (the request line of the pair window)
//   body      13 px, Normal     (the pair window's placeholder)
//   callout   12 px, Normal     (status, monitor names, phone names, instruction)
//   caption   10 px, Normal     (section headings)
// None is smaller than the desktop's small font (so the caption may grow to the callout's size).
QFont headlineFont();
QFont bodyFont();
QFont calloutFont();
QFont captionFont();

// 44 px DemiBold with digits of one width, so the two groups of the code do not shift as digits
// change. No rounded family ships with the system fonts here, so a family named in
// kRoundedFamilies is taken when one is installed, otherwise the default family when its digits
// are already of one width, otherwise the system's fixed-pitch font.
QFont codeFont();

// Status dot colours and the colour of secondary text (headings, hints).
QColor runningColor();  // green
QColor stoppedColor();  // orange
QColor secondaryTextColor(const QColor& text);
// The same on this background, made stronger where needed so that it keeps a contrast of at least
// 4.5:1 (WCAG AA for body text).
QColor secondaryTextColor(const QColor& text, const QColor& background);
// WCAG contrast ratio of two opaque colours (1 to 21); a translucent foreground is first blended
// over the background.
double contrastRatio(const QColor& foreground, const QColor& background);

// The smallest text the desktop considers readable, in pixels; no text style goes below it.
int smallestReadablePixels();

// Gives every control under root what assistive technology reads (a name, and a description
// saying what it does) and keeps the padding of button texts. Safe to call again after rows were
// added.
void finishControls(QWidget* root);

// Keeps a wrapped label from ending on a lone character ("くださ" / "い。"): when its last line
// would hold a single character and its punctuation, the label's text width is narrowed until the
// line takes company along. The text itself is not changed.
void avoidLoneLastCharacter(QLabel* label);
// How many characters (trailing punctuation and spaces not counted) the last line of this text
// holds when a word-wrapped label paints it at this width, or -1 when it fits on one line.
int lastLineCharacters(const QString& text, const QFont& font, int width);

}  // namespace kestrovane::ui
