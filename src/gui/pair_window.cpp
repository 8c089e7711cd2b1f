#include "gui/pair_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <utility>

#include "gui/ui_style.h"

namespace kestrovane {

namespace {

QLabel* centred(const QString& content, const QFont& font, const char* name, QWidget* parent) {
    auto* l = new QLabel(content, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);  // the device name comes from the phone: never markup
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    ui::avoidLoneLastCharacter(l);
    return l;
}

}  // namespace

PairView::PairView(Pending pending, std::function<void()> hide, QWidget* parent)
    : QWidget(parent), pending_(std::move(pending)), hide_(std::move(hide)) {
    setObjectName(QStringLiteral("pairView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSpacing(0);

    request_ = new QWidget(this);
    request_->setObjectName(QStringLiteral("pairRequest"));
    auto* stack = new QVBoxLayout(request_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    stack->setAlignment(Qt::AlignCenter);

    requestLine_ = centred(QString(), ui::headlineFont(), "requestLine", request_);
    code_ = centred(QString(), ui::codeFont(), "code", request_);
    code_->setWordWrap(false);
    auto* instruction = centred(QCoreApplication::translate("PairView", "iPhone に出ている数字と同じなら「許可」を押してください。"),
                                ui::calloutFont(), "instruction", request_);
    QPalette palette = instruction->palette();
    palette.setColor(QPalette::WindowText, ui::secondaryTextColor(palette.color(QPalette::WindowText),
                                                                  palette.color(QPalette::Window)));
    instruction->setPalette(palette);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* deny = new QPushButton(QCoreApplication::translate("PairView", "許可しない"), request_);
    deny->setObjectName(QStringLiteral("denyButton"));
    deny->setAutoDefault(false);
    auto* approve = new QPushButton(QCoreApplication::translate("PairView", "許可"), request_);
    approve->setObjectName(QStringLiteral("approveButton"));
    approve->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(deny);
    buttons->addWidget(approve);
    buttons->addStretch(1);

    stack->addWidget(requestLine_);
    stack->addWidget(code_);
    stack->addWidget(instruction);
    stack->addLayout(buttons);

    placeholder_ = centred(QCoreApplication::translate("PairView", "iPhone のアプリを開くと、ここに確認の数字が出ます。"), ui::bodyFont(),
                           "placeholder", this);

    outer->addWidget(request_, 1);
    outer->addWidget(placeholder_, 1);

    connect(deny, &QPushButton::clicked, this, [this] { decide(false); });
    connect(approve, &QPushButton::clicked, this, [this] { decide(true); });
    // Return approves wherever the focus is in the window, as the default button of a dialog would.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, approve, &QPushButton::click);
    }

    code_->setAccessibleName(QCoreApplication::translate("PairView", "確認の数字"));
    ui::finishControls(this);
    pendingChanged();
}

QString PairView::splitCode(const QString& code) {
    if (code.size() != 6) return code;
    return code.left(3) + QLatin1Char(' ') + code.right(3);
}

void PairView::pendingChanged() {
    const std::optional<Server::PendingPair> pending = pending_();
    if (pending) {
        requestLine_->setText(QCoreApplication::translate("PairView", "「%1」が接続を求めています")
                                  .arg(QString::fromStdString(pending->deviceName)));
        code_->setText(splitCode(QString::fromStdString(pending->code)));
    }
    request_->setVisible(pending.has_value());
    placeholder_->setVisible(!pending.has_value());
}

void PairView::decide(bool approve) {
    // The pair shown now is the latest one: a newer request redrew the view before this click.
    const std::optional<Server::PendingPair> pending = pending_();
    if (!pending) return;
    if (pending->decide) pending->decide(approve);
    if (hide_) hide_();
    // decide clears the pending pair and tells the observers; redraw anyway so a window shown again
    // without a new request never offers the old code.
    pendingChanged();
}

PairWindow::PairWindow(PairView::Pending pending)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("pairWindow"));
    setWindowTitle(QCoreApplication::translate("PairWindow", "iPhone の追加"));
    setFixedSize(kWidth, kHeight);
    // Kept for the life of the application: closing only hides it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new PairView(
        std::move(pending), [this] { hide(); }, this);
    layout->addWidget(view_);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void PairWindow::present() {
    // Changing the flags of a visible window hides it; only set the level when it is not set.
    if (!(windowFlags() & Qt::WindowStaysOnTopHint)) setWindowFlag(Qt::WindowStaysOnTopHint, true);
    view_->pendingChanged();
    show();
    raise();
    activateWindow();
}

PairWindowController::PairWindowController(PairView::Pending pending) : pending_(std::move(pending)) {}

PairWindowController::~PairWindowController() {
    delete window_;
}

void PairWindowController::showPairWindow() {
    if (!window_) window_ = new PairWindow(pending_);
    window_->present();
}

void PairWindowController::pendingChanged() {
    if (window_) window_->view().pendingChanged();
}

}  // namespace kestrovane
