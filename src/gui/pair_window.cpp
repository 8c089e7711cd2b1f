#include "gui/pair_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "gui/ui_style.h"
#include "server/shown_text.h"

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

PairView::PairView(Pending pending, std::function<void()> hide, QWidget* parent, const Clock& clock)
    : QWidget(parent), pending_(std::move(pending)), hide_(std::move(hide)), gate_(clock) {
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

    notice_ = centred(QCoreApplication::translate("PairView", "別の要求に変わりました。数字を確かめ直してください。"),
                      ui::calloutFont(), "replacedNotice", request_);
    requestLine_ = centred(QString(), ui::headlineFont(), "requestLine", request_);
    code_ = centred(QString(), ui::codeFont(), "code", request_);
    code_->setWordWrap(false);
    auto* instruction =
        centred(QCoreApplication::translate("PairView", "iPhone に出ている数字と同じなら「許可」を押してください。"),
                ui::calloutFont(), "instruction", request_);
    QPalette palette = instruction->palette();
    palette.setColor(QPalette::WindowText,
                     ui::secondaryTextColor(palette.color(QPalette::WindowText), palette.color(QPalette::Window)));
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

    stack->addWidget(notice_);
    stack->addWidget(requestLine_);
    stack->addWidget(code_);
    stack->addWidget(instruction);
    stack->addLayout(buttons);

    placeholder_ =
        centred(QCoreApplication::translate("PairView", "iPhone のアプリを開くと、ここに確認の数字が出ます。"),
                ui::bodyFont(), "placeholder", this);

    outer->addWidget(request_, 1);
    outer->addWidget(placeholder_, 1);

    approve_ = approve;
    deny_ = deny;
    wait_ = new QTimer(this);
    wait_->setSingleShot(true);
    connect(wait_, &QTimer::timeout, this, [this] { refreshButtons(); });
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
    const std::optional<std::string> before = gate_.onScreen();
    const bool changed = gate_.shown(pending ? std::optional<std::string>(pending->id) : std::nullopt);
    if (pending) {
        // The name came from the phone: no control or direction characters, one line's length.
        requestLine_->setText(QCoreApplication::translate("PairView", "「%1」が接続を求めています")
                                  .arg(QString::fromStdString(shownText(pending->deviceName))));
        code_->setText(splitCode(QString::fromStdString(pending->code)));
        // A request that took the place of one on screen says so, so a code that changed under
        // the person's eyes is noticed.
        if (changed) notice_->setVisible(before.has_value());
    } else if (changed && before && isVisible() && hide_) {
        // Withdrawn (its phone left) or decided elsewhere: nothing is left to answer here.
        hide_();
    }
    request_->setVisible(pending.has_value());
    placeholder_->setVisible(!pending.has_value());
    refreshButtons();
}

void PairView::refreshButtons() {
    const double left = gate_.remaining();
    const bool ready = left <= 0;
    approve_->setEnabled(ready);
    deny_->setEnabled(ready);
    if (!ready) wait_->start(static_cast<int>(left * 1000) + 1);
}

void PairView::decide(bool approve) {
    const std::optional<Server::PendingPair> pending = pending_();
    const auto verdict = gate_.check(pending ? std::optional<std::string>(pending->id) : std::nullopt, gate_.now());
    if (verdict != ApprovalGate::Verdict::Apply) {
        // Too soon after it appeared, or for a request that has just been replaced: nothing is
        // decided, and what is pending now is shown.
        pendingChanged();
        return;
    }
    if (pending->decide) pending->decide(approve);
    if (hide_) hide_();
    // decide clears the pending pair and tells the observers; redraw anyway so a window shown again
    // without a new request never offers the old code.
    pendingChanged();
}

PairWindow::PairWindow(PairView::Pending pending, const Clock& clock)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("pairWindow"));
    setWindowTitle(QCoreApplication::translate("PairWindow", "iPhone の追加"));
    setFixedSize(kWidth, kHeight);
    // Kept for the life of the application: closing only hides it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new PairView(
        std::move(pending), [this] { hide(); }, this, clock);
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

PairWindowController::PairWindowController(PairView::Pending pending, const Clock& clock)
    : pending_(std::move(pending)), clock_(clock) {}

PairWindowController::~PairWindowController() {
    delete window_;
}

void PairWindowController::showPairWindow() {
    if (!window_) window_ = new PairWindow(pending_, clock_);
    window_->present();
}

void PairWindowController::pendingChanged() {
    if (window_) window_->view().pendingChanged();
}

}  // namespace kestrovane
