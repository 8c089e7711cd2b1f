#include "gui/pair_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "gui/system_text.h"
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
    auto* instruction = centred(systemText(SystemText::sameNumber), ui::calloutFont(), "instruction", request_);
    QPalette palette = instruction->palette();
    palette.setColor(QPalette::WindowText,
                     ui::secondaryTextColor(palette.color(QPalette::WindowText), palette.color(QPalette::Window)));
    instruction->setPalette(palette);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* block = new QPushButton(QCoreApplication::translate("PairView", "1 時間ブロック"), request_);
    block->setObjectName(QStringLiteral("blockButton"));
    block->setAutoDefault(false);
    block->setToolTip(QCoreApplication::translate(
        "PairView", "許可せず、この機器のアドレスからの組み合わせの要求を 1 時間受け付けません"));
    auto* deny = new QPushButton(systemText(SystemText::dontAllow), request_);
    deny->setObjectName(QStringLiteral("denyButton"));
    deny->setAutoDefault(false);
    auto* approve = new QPushButton(systemText(SystemText::allow), request_);
    approve->setObjectName(QStringLiteral("approveButton"));
    approve->setDefault(true);
    // A text with its English beside it takes two lines: the row's buttons keep one height.
    for (QPushButton* button : {block, deny, approve}) {
        button->setSizePolicy(button->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    }
    buttons->addStretch(1);
    buttons->addWidget(block);
    buttons->addWidget(deny);
    buttons->addWidget(approve);
    buttons->addStretch(1);

    stack->addWidget(notice_);
    stack->addWidget(requestLine_);
    stack->addWidget(code_);
    stack->addWidget(instruction);
    stack->addLayout(buttons);

    placeholder_ = centred(systemText(SystemText::pairPlaceholder), ui::bodyFont(), "placeholder", this);

    // Said once when an address is muted, above whatever the window shows.
    muted_ = centred(QString(), ui::calloutFont(), "mutedNotice", this);
    muted_->setVisible(false);

    outer->addWidget(muted_);
    outer->addWidget(request_, 1);
    outer->addWidget(placeholder_, 1);

    approve_ = approve;
    wait_ = new QTimer(this);
    wait_->setSingleShot(true);
    connect(wait_, &QTimer::timeout, this, [this] { refreshButtons(); });
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    connect(settle_, &QTimer::timeout, this, [this] { settleKeys(); });
    // A click ends a press that began on the button: on "許可" only once the button took clicks,
    // which is a second after the request appeared (see refreshButtons).
    connect(deny, &QPushButton::clicked, this, [this] { decide(Choice::Refuse, gate_.now()); });
    connect(block, &QPushButton::clicked, this, [this] { decide(Choice::RefuseAndBlock, gate_.now()); });
    connect(approve, &QPushButton::clicked, this, [this] { decide(Choice::Approve, gate_.now()); });
    // Return approves wherever the focus is in the window, as the default button of a dialog would,
    // but only from a press this window saw begin (eventFilter).
    watchKeys(this);
    for (QWidget* child : findChildren<QWidget*>()) watchKeys(child);

    code_->setAccessibleName(QCoreApplication::translate("PairView", "確認の数字"));
    ui::finishControls(this);
    pendingChanged();
}

QString PairView::splitCode(const QString& code) {
    if (code.size() != 6) return code;
    return code.left(3) + QLatin1Char(' ') + code.right(3);
}

void PairView::watchKeys(QWidget* widget) {
    widget->installEventFilter(this);
}

bool PairView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool approving = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                           (key->key() == Qt::Key_Space && watched == approve_);
    if (!approving) return false;
    const unsigned long long stamp = key->timestamp();
    if (event->type() == QEvent::KeyPress) {
        // A repeat of a key held down is no press: it may have begun long before the request.
        if (key->isAutoRepeat()) return true;
        const auto released = releasedAt_.find(key->key());
        if (stamp != 0 && released != releasedAt_.end() && released->second == stamp) {
            // The second half of a repeat Qt did not recognise: the key never came up.
            if (release_ && release_->key == key->key()) release_.reset();
            return true;
        }
        // A release of another key, or of this one long enough ago, was a real one.
        if (release_) settleKeys();
        pressed_[key->key()] = Press{gate_.now(), gate_.onScreen()};
        return true;
    }
    if (key->isAutoRepeat()) return true;
    releasedAt_[key->key()] = stamp;
    // The release of a key whose press this window never saw: it was down before.
    if (pressed_.find(key->key()) == pressed_.end()) return true;
    if (release_) settleKeys();
    release_ = Release{key->key(), stamp};
    // Without the window system's times a repeat cannot be told by them: only its flag counts.
    if (stamp == 0) {
        settleKeys();
    } else {
        settle_->start(kRepeatPairMs);
    }
    return true;
}

void PairView::settleKeys() {
    settle_->stop();
    if (!release_) return;
    const int released = release_->key;
    release_.reset();
    const auto it = pressed_.find(released);
    if (it == pressed_.end()) return;
    const Press press = it->second;
    pressed_.erase(it);
    if (press.request && press.request == gate_.onScreen()) decide(Choice::Approve, press.at);
}

void PairView::showMuted(const QString& address, int minutes) {
    muted_->setText(
        QCoreApplication::translate("PairView", "%1 からの組み合わせの要求が続いたため、%2 分間受け付けません。")
            .arg(address)
            .arg(minutes));
    muted_->setVisible(true);
}

void PairView::reset() {
    pressed_.clear();
    releasedAt_.clear();
    release_.reset();
    settle_->stop();
    muted_->setVisible(false);
}

void PairView::pendingChanged() {
    const std::optional<Server::PendingPair> pending = pending_();
    const std::optional<std::string> before = gate_.onScreen();
    const bool changed = gate_.shown(ApprovalGate::of(pending));
    // Keys held down belong to what was on screen before.
    if (changed) {
        pressed_.clear();
        release_.reset();
        settle_->stop();
    }
    if (pending) {
        // A new request replaces what was said about another.
        if (changed) muted_->setVisible(false);
        // The name came from the phone: no control or direction characters, one line's length.
        requestLine_->setText(
            systemText(SystemText::wantsToConnect).arg(QString::fromStdString(shownText(pending->deviceName))));
        code_->setText(splitCode(QString::fromStdString(pending->code)));
        // A request that took the place of one on screen says so, so a code that changed under
        // the person's eyes is noticed.
        if (changed) notice_->setVisible(before.has_value());
    } else if (changed && before && isVisible() && hide_ && !muted_->isVisible()) {
        // Withdrawn (its phone left) or decided elsewhere: nothing is left to answer here.
        hide_();
    }
    request_->setVisible(pending.has_value());
    placeholder_->setVisible(!pending.has_value());
    refreshButtons();
}

void PairView::appeared() {
    gate_.shownAgain();
    refreshButtons();
}

void PairView::refreshButtons() {
    const double left = gate_.remaining();
    const bool ready = left <= 0;
    // Disabling the button while it is held down lets it go without a click, so a press that began
    // on the request before never approves this one.
    approve_->setEnabled(ready);
    if (!ready) wait_->start(static_cast<int>(left * 1000) + 1);
}

void PairView::decide(Choice choice, double pressedAt) {
    const std::optional<Server::PendingPair> pending = pending_();
    const bool approve = choice == Choice::Approve;
    const auto verdict = gate_.check(ApprovalGate::of(pending), pressedAt, approve);
    if (verdict != ApprovalGate::Verdict::Apply) {
        // Too soon after it appeared, or for a request that has just been replaced: nothing is
        // decided, and what is pending now is shown.
        pendingChanged();
        return;
    }
    if (choice == Choice::RefuseAndBlock && pending->refuseAndBlock) {
        pending->refuseAndBlock();
    } else if (pending->decide) {
        pending->decide(approve);
    }
    if (hide_) hide_();
    // decide clears the pending pair and tells the observers; redraw anyway so a window shown again
    // without a new request never offers the old code.
    pendingChanged();
}

PairWindow::PairWindow(PairView::Pending pending, const Clock& clock)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("pairWindow"));
    setWindowTitle(systemText(SystemText::pairTitle));
    setFixedSize(kWidth, kHeight);
    // Kept for the life of the application: closing only hides it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new PairView(
        std::move(pending), [this] { hide(); }, this, clock);
    layout->addWidget(view_);
    // Keys that reach the window itself (nothing inside has the focus) are the view's to judge too.
    installEventFilter(view_);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void PairWindow::present(bool bringForward) {
    // Changing the flags of a visible window hides it; only set the level when it is not set.
    if (!(windowFlags() & Qt::WindowStaysOnTopHint)) setWindowFlag(Qt::WindowStaysOnTopHint, true);
    view_->pendingChanged();
    // A request that waited while the window was hidden has only now been put before the person.
    if (!isVisible()) view_->appeared();
    // The window may take the keyboard from whatever the person was typing in: a stray Space then
    // lands on the plain refusal, never on blocking the address for an hour.
    if (auto* deny = findChild<QPushButton*>(QStringLiteral("denyButton"))) deny->setFocus(Qt::OtherFocusReason);
    show();
    if (!bringForward) return;
    raise();
    activateWindow();
}

bool PairWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The width stays; the height is the window's own unless the texts shown need more, so that
    // nothing is cut or laid over another.
    if (event->type() == QEvent::LayoutRequest && layout() && layout()->hasHeightForWidth()) {
        const int height = std::max(kHeight, layout()->heightForWidth(kWidth));
        if (height != this->height()) setFixedSize(kWidth, height);
    }
    return handled;
}

void PairWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    view_->reset();
}

PairWindowController::PairWindowController(PairView::Pending pending, const Clock& clock)
    : pending_(std::move(pending)), clock_(clock) {}

PairWindowController::~PairWindowController() {
    delete window_;
}

void PairWindowController::showPairWindow() {
    if (!window_) window_ = new PairWindow(pending_, clock_);
    const std::optional<Server::PendingPair> pending = pending_();
    const std::optional<std::string> id = pending ? std::optional<std::string>(pending->id) : std::nullopt;
    if (window_->isVisible()) {
        // Already before the person: what replaced the request is shown in place.
        window_->view().pendingChanged();
        shownFor_ = id;
        return;
    }
    // Closed by the person after it was shown: the same request does not bring it back.
    if (id && id == shownFor_) return;
    shownFor_ = id;
    window_->present(true);
}

void PairWindowController::noteMuted(const std::string& address, int minutes) {
    if (!window_) window_ = new PairWindow(pending_, clock_);
    window_->view().showMuted(QString::fromStdString(shownText(address, 48)), minutes);
    if (!window_->isVisible()) window_->present(false);
}

void PairWindowController::pendingChanged() {
    if (window_) window_->view().pendingChanged();
}

}  // namespace kestrovane
