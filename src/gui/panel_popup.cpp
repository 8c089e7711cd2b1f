/*
 * Keeps a scroll area's fixed size in step with the panel inside it. The constructor fits once,
 * and the event filter fits again on each resize of the panel. Both go through fit(), which ends
 * in the owner's callback if one is set.
 */
#include "gui/panel_popup.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

#include "gui/menu_content.h"

namespace kestrovane {

PanelPopup::PanelPopup(MenuContent* panel) : QScrollArea(nullptr), panel_(panel) {
    setObjectName(QStringLiteral("panelPopup"));
    setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panel must keep its own size, because fit() measures it.
    setWidgetResizable(false);
    setWidget(panel_);
    panel_->installEventFilter(this);
    fit();
}

void PanelPopup::fit() {
    QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    const int room = where ? where->availableGeometry().height() : panel_->height();
    const bool scrolls = panel_->height() > room;
    // The vertical bar takes its width from the viewport, and with no horizontal bar the covered
    // strip could not be reached. A panel 1200 high with room for 1000 gets the extra width and a
    // height of 1000.
    const int width = panel_->width() + (scrolls ? verticalScrollBar()->sizeHint().width() : 0);
    setFixedSize(width, std::min(panel_->height(), room));
    if (resized_) resized_();
}

bool PanelPopup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_ && event->type() == QEvent::Resize) fit();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace kestrovane
