#pragma once

#include <QColor>
#include <QFont>

namespace kestrovane::ui {

// Text styles of the panel and the pair window. The layout sizes (300 wide panel, 380 x 300 window,
// paddings and spacings) are logical pixels, so the text styles are too, one pixel per point of the
// type scale they stand for; Qt scales all of them together on high-density screens.
//
//   headline  13 px, DemiBold   (the request line of the pair window)
//   body      13 px, Normal     (the pair window's placeholder)
//   callout   12 px, Normal     (status, monitor names, phone names, instruction)
//   caption   10 px, Normal     (section headings)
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

}  // namespace kestrovane::ui
