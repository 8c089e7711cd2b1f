#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "app/page_address.h"

class QLabel;

namespace kestrovane {

// Where a phone's browser finds the page: the helper's URL on each LAN address and a QR code of
// the first, for the tray panel. Self-contained: give it the listening port, 0 when none.
class PageLink : public QWidget {
public:
    explicit PageLink(QWidget* parent = nullptr);

    // Shows the URLs for `port` on the responder's name (when known) and the machine's addresses;
    // hides itself for 0.
    void setPort(std::uint16_t port, const std::string& localName = {});
    // The same for given addresses (tests).
    void setUrls(const std::vector<std::string>& urls);

    // The code as an image: `scale` pixels per module, a four-module quiet zone, dark on white.
    static QImage qrImage(const PageAddress::QrMatrix& matrix, int scale);

private:
    QLabel* caption_;
    QLabel* urls_;
    QLabel* code_;
    std::uint16_t port_ = 0;
    std::string localName_;
};

}  // namespace kestrovane
