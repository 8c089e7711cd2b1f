#pragma once

#include <QScrollArea>
#include <functional>

namespace kestrovane {

class MenuContent;

// The frameless pop-up that holds the panel. It is as tall as the panel, which grows with its
// monitors and phones, but never taller than the screen it opens on; beyond that the panel
// scrolls inside it.
class PanelPopup : public QScrollArea {
public:
    // Takes ownership of the panel.
    explicit PanelPopup(MenuContent* panel);

    MenuContent& panel() { return *panel_; }
    // Sizes the pop-up to the panel and the screen. Runs by itself whenever the shown panel changes
    // size; a hidden panel sends no resize events, so call it before showing the pop-up.
    void fit();
    // Runs after every change of size, so the owner can keep the pop-up in its place.
    void setResized(std::function<void()> resized) { resized_ = std::move(resized); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MenuContent* panel_;
    std::function<void()> resized_;
};

}  // namespace kestrovane
