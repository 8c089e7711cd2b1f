#include "gui/page_link.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "gui/ui_style.h"

namespace kestrovane {

PageLink::PageLink(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pageLink"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    caption_ = new QLabel(QCoreApplication::translate("PageLink", "スマートフォンのブラウザーで開く"), this);
    caption_->setObjectName(QStringLiteral("pageLinkCaption"));
    caption_->setFont(ui::captionFont());
    urls_ = new QLabel(this);
    urls_->setObjectName(QStringLiteral("pageLinkUrls"));
    urls_->setFont(ui::calloutFont());
    urls_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    urls_->setWordWrap(true);
    code_ = new QLabel(this);
    code_->setObjectName(QStringLiteral("pageLinkCode"));
    stack->addWidget(caption_);
    stack->addWidget(urls_);
    stack->addWidget(code_, 0, Qt::AlignLeft);
    setVisible(false);
}

void PageLink::setPort(std::uint16_t port, const std::string& localName) {
    if (port == port_ && localName == localName_) return;
    port_ = port;
    localName_ = localName;
    if (port == 0) {
        setVisible(false);
        return;
    }
    setUrls(PageAddress::urls(PageAddress::lanAddresses(), port, localName));
}

void PageLink::setUrls(const std::vector<std::string>& urls) {
    if (urls.empty()) {
        setVisible(false);
        return;
    }
    QStringList lines;
    for (const auto& u : urls) lines << QString::fromStdString(u);
    urls_->setText(lines.join(QLatin1Char('\n')));
    code_->setPixmap(QPixmap::fromImage(qrImage(PageAddress::qrMatrix(urls.front()), 3)));
    setVisible(true);
}

QImage PageLink::qrImage(const PageAddress::QrMatrix& matrix, int scale) {
    const int quiet = 4;
    const int n = static_cast<int>(matrix.size());
    QImage image((n + 2 * quiet) * scale, (n + 2 * quiet) * scale, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!matrix[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]) continue;
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx)
                    image.setPixel((x + quiet) * scale + dx, (y + quiet) * scale + dy, qRgb(0, 0, 0));
            }
        }
    }
    return image;
}

}  // namespace kestrovane
