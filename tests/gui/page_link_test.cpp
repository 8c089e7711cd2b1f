/*
 * Checks the widget that offers the page's addresses as text and as a QR code. The URLs are listed
 * one per line, but only the first is encoded, and an empty list hides the widget. The static
 * image function is tested separately on a tiny matrix, where single pixels can be checked.
 */
#include "gui/page_link.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>

namespace kestrovane {
namespace {

TEST(PageLink, ShowsEveryUrlAndTheCodeOfTheFirst) {
    PageLink link;
    link.setUrls({"http://192.168.1.20:49770/", "http://[fd00::2]:49770/"});
    EXPECT_FALSE(link.isHidden());
    const auto* urls = link.findChild<QLabel*>(QStringLiteral("pageLinkUrls"));
    ASSERT_NE(urls, nullptr);
    EXPECT_EQ(urls->text(), QStringLiteral("http://192.168.1.20:49770/\nhttp://[fd00::2]:49770/"));
    const auto* code = link.findChild<QLabel*>(QStringLiteral("pageLinkCode"));
    ASSERT_NE(code, nullptr);
    const auto matrix = PageAddress::qrMatrix("http://192.168.1.20:49770/");
    // Four quiet modules on each side add 8, at 3 pixels per module: a 25-module code would be 99
    // pixels wide.
    EXPECT_EQ(code->pixmap().size(),
              QSize((static_cast<int>(matrix.size()) + 8) * 3, (static_cast<int>(matrix.size()) + 8) * 3));

    link.setUrls({});
    EXPECT_TRUE(link.isHidden());
}

TEST(PageLink, ImageFollowsTheModules) {
    const PageAddress::QrMatrix m{{true, false}, {false, true}};
    const QImage image = PageLink::qrImage(m, 2);
    // (2 + 8) modules at 2 pixels each.
    ASSERT_EQ(image.size(), QSize(20, 20));
    // Quiet zone white; module (0,0) black at pixels 8-9, module (1,0) white.
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(8, 8), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(9, 9), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(10, 8), qRgb(255, 255, 255));
    EXPECT_EQ(image.pixel(11, 11), qRgb(0, 0, 0));
}

}  // namespace
}  // namespace kestrovane
