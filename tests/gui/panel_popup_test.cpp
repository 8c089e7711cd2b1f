// The pop-up follows the panel's height, but never beyond the screen: a long panel scrolls.
#include "gui/panel_popup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>

#include "fakes/still_menu_model.h"
#include "gui/menu_content.h"

namespace kestrovane {
namespace {

void deliver() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

TEST(PanelPopup, GrowsWithThePanelAndStaysWithinTheScreen) {
    test::StillMenuModel model;
    PanelPopup popup(new MenuContent(model, nullptr, [](std::function<void()> task) { task(); }));
    const int room = QGuiApplication::primaryScreen()->availableGeometry().height();

    popup.show();  // open, as when rows arrive while the user looks at it
    deliver();
    const int before = popup.height();
    EXPECT_EQ(before, popup.panel().height());
    model.names = {"DELL U2415", "LEN T24i-10"};
    popup.panel().load();
    deliver();
    EXPECT_GT(popup.height(), before) << "grows with its content";
    EXPECT_EQ(popup.height(), popup.panel().height());
    EXPECT_EQ(popup.verticalScrollBar()->maximum(), 0);

    model.names.assign(200, "DELL U2415");
    popup.panel().load();
    deliver();
    ASSERT_GT(popup.panel().height(), room) << "the panel itself keeps its full height";
    EXPECT_EQ(popup.height(), room) << "the pop-up stops at the screen's edge";
    EXPECT_GT(popup.width(), popup.panel().width()) << "room for the scroll bar";
    EXPECT_GT(popup.verticalScrollBar()->maximum(), 0) << "the rest is reached by scrolling";
    popup.hide();
}

}  // namespace
}  // namespace kestrovane
