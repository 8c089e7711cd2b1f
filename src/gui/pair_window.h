#pragma once

#include <QWidget>
#include <functional>
#include <map>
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
// Refusing ("許可しない", or refusing and blocking the address for an hour) works at once: a
// refusal harms nobody. An approval counts only from a fresh press on the request on screen: the
// "許可" button takes clicks once the request has stood there unchanged for a second, and Return
// (or Enter, or Space on that button) approves on its release only when this window saw its press
// begin after that second, on the same request. Auto-repeated keys, keys already down when the
// request appeared and releases without a press seen here do nothing. A request that replaces
// another says so above the name. A request withdrawn by its phone closes the window.
//
// X repeats a held key as a release and a press with one time stamp, and Qt flags them as a
// repeat only when the press has already reached it as the release is handled, which it often has
// not. So a press stamped like the release before it is a repeat whatever its flag says, and a
// release acts only once kRepeatPairMs have passed without the press of such a pair.
class PairView : public QWidget {
public:
    using Pending = std::function<std::optional<Server::PendingPair>()>;
    static constexpr int kRepeatPairMs = 100;

    // hide: what a decision (or a withdrawn request) does to the window afterwards.
    PairView(Pending pending, std::function<void()> hide, QWidget* parent = nullptr,
             const Clock& clock = SteadyClock::instance());

    void pendingChanged();
    // The window was hidden and is shown again: what it shows has not stood before the person yet.
    void appeared();
    // Lets the approving button take clicks once the request has stood long enough; a timer calls it.
    void refreshButtons();
    // Tells the person, once, that an address was muted for flooding the window with requests.
    void showMuted(const QString& address, int minutes);
    // Acts on the release that waits to be told from a repeat: no press of its pair came. A timer
    // calls it kRepeatPairMs after the release.
    void settleKeys();
    // Forgets keys held down and the muted notice (the window was hidden).
    void reset();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // "123456" becomes "123 456". Anything that is not six characters is shown unchanged.
    static QString splitCode(const QString& code);

private:
    enum class Choice { Approve, Refuse, RefuseAndBlock };
    // `pressedAt`: when the press that made the choice began (clock time).
    void decide(Choice choice, double pressedAt);
    void watchKeys(QWidget* widget);

    // A key press this window saw begin, and the request on screen then.
    struct Press {
        double at = 0;
        std::optional<std::string> request;
    };
    // A release that may still turn out to be the first half of a repeat.
    struct Release {
        int key = 0;
        unsigned long long stamp = 0;
    };

    Pending pending_;
    std::function<void()> hide_;
    ApprovalGate gate_;
    QTimer* wait_ = nullptr;
    QPushButton* approve_ = nullptr;
    std::map<int, Press> pressed_;
    // The window system's time of each key's last release (0: it gives none).
    std::map<int, unsigned long long> releasedAt_;
    std::optional<Release> release_;
    QTimer* settle_ = nullptr;
    QLabel* muted_ = nullptr;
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
    // Taller only when its texts need more room (their English beside them, a notice above).
    static constexpr int kHeight = 300;

    explicit PairWindow(PairView::Pending pending, const Clock& clock = SteadyClock::instance());

    // Shows the window with what is pending; `bringForward`: also raises it in front of whatever the
    // user is working in and activates it.
    void present(bool bringForward);
    PairView& view() { return *view_; }

protected:
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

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

    // Shows the window for the request now pending. It is raised and activated at most once per
    // request, and only when it was hidden: a request that replaces another in the open window is
    // shown in place, so a stream of requests cannot pull the window in front again and again.
    void showPairWindow();
    // Redraws the window, if there is one, from the current pending pair.
    void pendingChanged();
    // An address was muted for flooding: said once in the window, shown (not raised) if hidden.
    void noteMuted(const std::string& address, int minutes);
    PairWindow* window() { return window_; }

private:
    PairView::Pending pending_;
    const Clock& clock_;
    PairWindow* window_ = nullptr;
    // The last request the window put before the person.
    std::optional<std::string> shownFor_;
};

}  // namespace kestrovane
