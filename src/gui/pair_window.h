#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "server/approval_gate.h"
#include "server/server.h"

class QLabel;
class QPushButton;
class QTimer;

namespace kestrovane {

// Shows the pairing that waits for the user and turns the user's choice into its decide call.
// Main thread only; call pendingChanged() whenever the server's pendingPair may have changed.
//
// A click decides only the request on screen, once it has stood there unchanged for a second: the
// buttons wait that long after every new request, and a request that replaces another says so
// above the name. A request withdrawn by its phone closes the window.
class PairView : public QWidget {
public:
    using Pending = std::function<std::optional<Server::PendingPair>()>;

    // hide: what a decision (or a withdrawn request) does to the window afterwards.
    PairView(Pending pending, std::function<void()> hide, QWidget* parent = nullptr,
             const Clock& clock = SteadyClock::instance());

    void pendingChanged();
    // Lets the buttons take clicks once the request has stood long enough; a timer calls it.
    void refreshButtons();

    // "123456" becomes "123 456". Anything that is not six characters is shown unchanged.
    static QString splitCode(const QString& code);

private:
    void decide(bool approve);

    Pending pending_;
    std::function<void()> hide_;
    ApprovalGate gate_;
    QTimer* wait_ = nullptr;
    QPushButton* approve_ = nullptr;
    QPushButton* deny_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* request_ = nullptr;
    QLabel* requestLine_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* placeholder_ = nullptr;
};

// The approval window: made on the first request, then only hidden and shown again, so it keeps
// the place the user moved it to. Closing it with the close box hides it and decides nothing.
class PairWindow : public QWidget {
public:
    static constexpr int kWidth = 380;
    static constexpr int kHeight = 300;

    explicit PairWindow(PairView::Pending pending, const Clock& clock = SteadyClock::instance());

    // Brings the window in front of whatever the user is working in, above other windows.
    void present();
    PairView& view() { return *view_; }

private:
    PairView* view_ = nullptr;
};

// Owns the approval window once it exists. showPairWindow() makes it on first use.
class PairWindowController {
public:
    explicit PairWindowController(PairView::Pending pending, const Clock& clock = SteadyClock::instance());
    ~PairWindowController();

    PairWindowController(const PairWindowController&) = delete;
    PairWindowController& operator=(const PairWindowController&) = delete;

    void showPairWindow();
    // Redraws the window, if there is one, from the current pending pair.
    void pendingChanged();
    PairWindow* window() { return window_; }

private:
    PairView::Pending pending_;
    const Clock& clock_;
    PairWindow* window_ = nullptr;
};

}  // namespace kestrovane
