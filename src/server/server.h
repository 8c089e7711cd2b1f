#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/asio_queue.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/command_runner.h"
#include "server/connection.h"
#include "server/connection_limits.h"
#include "server/dispatcher.h"
#include "server/listener.h"
#include "server/pairing_handshake.h"
#include "server/pairing_session.h"
#include "server/server_front.h"
#include "server/server_status.h"
#include "server/state_pushes.h"

namespace kestrovane {

class ServiceAdvertiser;
class PairStore;
class DisplayService;
class HostControls;
class SceneRunner;
class ScheduleBook;

// The network front of the helper: the listener with its DNS-SD advertisement, the open
// connections and the caps on them (the dispatcher only passes a connection back to send() and
// fail()). Everything of it runs on its own serial queue ("server"); the published fields are
// written on the main queue only.
//
// Behind it, each with a header of its own: the Dispatcher (every decoded envelope goes there),
// the CommandRunner (what a command does, and the state report) and the PairingHandshake (with a
// PairingSession per connection). They reach the front only through ServerFront.
class Server : private ConnectionOwner, private ServerFront {
public:
    // Per-connection pairing state, made when the connection is accepted and kept to its end.
    using Session = PairingSession;
    using SessionPtr = std::shared_ptr<PairingSession>;

    // What the user interface shows; lives on the main queue (see ServerStatusModel).
    using PendingPair = kestrovane::PendingPair;
    using Published = ServerStatus;

    using Handler = std::function<void(const Envelope&, const ConnectionPtr&, const SessionPtr&)>;
    using RetryScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    // What requests act on. The application passes the shared instances; tests pass their own.
    // attach() builds the parts behind the front from it: the command runner, the pairing
    // handshake and the dispatcher.
    struct Context {
        PairStore& store;
        DisplayService& displays;
        HostControls& controls;
        Clock& clock;
        std::string appVersion;
        // Brings up the approval window (or the terminal prompt); main queue, after pendingPair is set.
        std::function<void()> showPairWindow;
        // The clock of pairing's time windows (mutes, blocks, how often a host may ask); a steady
        // clock when absent. Tests pass their own.
        const Clock* pairingClock = nullptr;
        // Scenes and schedules for the commands (absent: those commands are unknown); the
        // schedules' timer is told on the main queue when the rules change.
        SceneRunner* scenes = nullptr;
        ScheduleBook* scheduleBook = nullptr;
        std::function<void()> schedulesChanged = {};
    };

    static constexpr std::uint16_t kDefaultPort = 49770;
    // When the port asked for is taken, this many ports after it are tried before one the system
    // chooses (49771 to 49779 after the default).
    static constexpr std::uint16_t kFallbackPorts = 9;
    // The ports a listener tries, in order: `asked` alone while it is to be kept; after it was found
    // taken, the kFallbackPorts after it, then 0 (the system chooses); 0 alone for --port 0.
    static std::vector<std::uint16_t> portChoices(std::uint16_t asked, bool fixedPort, bool askedWasTaken);
    static constexpr std::chrono::milliseconds kRetryDelay{3000};
    // A message larger than this ends its connection, so no peer can make us hold unbounded memory.
    static constexpr std::size_t kMaxMessageBytes = Connection::kMaxMessageBytes;

    struct Options {
        std::uint16_t port = kDefaultPort;
        // false: let the system choose the port from the start (--port 0).
        bool fixedPort = true;
        // Where to listen; the default takes every address, IPv6 and IPv4 alike.
        std::string bindAddress = "::";
        // How long a new connection may take to send its first request head (HTTP or WebSocket
        // upgrade) before it is closed.
        std::chrono::milliseconds httpHeadTimeout{10000};
        // The phone page answered on the same port (the program passes pageAssets()); none: plain
        // HTTP requests find nothing.
        std::shared_ptr<const HttpPage::Site> site{};
    };

    Server(Options options, SerialQueue& mainQueue, ServiceAdvertiser* advertiser, std::function<std::string()> macId,
           std::function<std::string()> computerName);
    ~Server() override;

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Builds a listener and starts it. Safe from any queue: the work runs on the server queue.
    void start();
    // Cancels the current listener, if any, and starts a new one.
    void restart();
    // The first step of the helper's stop: takes down the listener and its advertisement, closes
    // every connection (a pairing in progress is dropped, nothing is stored for it) and ends the
    // server thread. Nothing of the server runs afterwards; work that other queues still hand back
    // to it is dropped. From any thread but the server's; a second call does nothing.
    void stop();

    // Server queue only.
    void send(const Envelope& envelope, const ConnectionPtr& connection) override;
    void fail(const std::string& message, const std::optional<std::string>& id,
              const ConnectionPtr& connection) override;

    // Tests take every decoded envelope themselves instead of the dispatcher attach() builds;
    // server queue. Set before start().
    void setHandler(Handler handler);
    // Tests replace the 3-second retry timer to check its delay without waiting.
    void setRetryScheduler(RetryScheduler scheduler);
    // Caps on connections (by default what the descriptor limit in force at construction allows)
    // and on what waits to be sent. Call before start().
    void setConnectionLimits(ConnectionLimits limits) { registry_ = ConnectionRegistry(limits); }
    void setSendLimits(SendLimits limits) { sendLimits_ = limits; }
    void setStrangerBudget(StrangerBudget budget) { strangers_ = std::move(budget); }

    // Called on the server queue when the connection of `session` has closed. A pairing that waits
    // for the user on it is withdrawn (PairingHandshake::connectionClosed).
    void sessionEnded(const SessionPtr& session);

    // Server queue only: bytes waiting to be sent over every connection, and the connections open.
    std::size_t queuedBytes() const { return queuedTotal_; }
    // The most that ever waited to be sent over one connection.
    std::size_t queuedPeak() const { return queuedPeak_; }
    std::size_t connectionCount() const { return conns_.size(); }
    // Strangers' connections not read until their turn comes (see StrangerBudget).
    std::size_t strangersWaiting() const { return strangers_.waiting(); }
    // Connections the state is pushed to.
    std::size_t watching() const { return pushes_ ? pushes_->watching() : 0; }
    const ConnectionLimits& connectionLimits() const { return registry_.limits(); }

    // Told the phone's id of every request that passed its signature check; server queue. Set
    // before start().
    void setVerifiedObserver(std::function<void(const std::string& deviceId)> observer) {
        verifiedObserver_ = std::move(observer);
    }

    // Tests see every envelope that would go out, instead of a socket.
    void setSendHook(std::function<void(const Envelope&, const ConnectionPtr&)> hook);

    // Serves requests, pairing and greetings from now on (until then every envelope is refused as
    // an unknown type). Call before start().
    void attach(Context context);
    // Hands one decoded envelope to the dispatcher; server queue, after attach().
    void handle(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session);
    // What the computer's own user and home automation run commands and read the state through
    // (see CommandRunner); after attach().
    CommandRunner& commands() { return *commands_; }
    void run(const Command& command, std::function<void(Reply)> completion) {
        commands_->run(command, std::move(completion));
    }
    void state(std::function<void(HostState)> completion) { commands_->state(std::move(completion)); }
    void runForText(const Command& command, std::function<void(std::string)> completion,
                    std::optional<std::string> keySeed = std::nullopt) {
        commands_->runForText(command, std::move(completion), std::move(keySeed));
    }

    // Main queue only.
    const Published& published() const { return status_.current(); }
    Published& mutablePublished() { return status_.mutableCurrent(); }
    // Called on the main queue after any published field changed.
    void setObserver(std::function<void()> observer) { status_.setObserver(std::move(observer)); }
    void notifyObserver() { status_.notify(); }
    ServerStatusModel& status() { return status_; }

    SerialQueue& queue() { return queue_; }
    SerialQueue& mainQueue() { return mainQueue_; }
    // The port of the listener that is ready now, 0 when none. Any thread.
    std::uint16_t port() const { return port_.load(); }

private:
    // What the open connections share (ConnectionOwner); server queue.
    void queuedChanged(std::ptrdiff_t change, std::size_t queued) override;
    std::size_t queuedTotal() const override { return queuedTotal_; }
    void readPaused(std::uint64_t id) override { paused_.insert(id); }
    void readResumed(std::uint64_t id) override { paused_.erase(id); }
    void sendDrained() override;
    double steadyNow() const override;

    void startOnQueue();
    void restartOnQueue();
    void cancelListener();
    void listenerFailed(const std::string& description, bool addressInUse);
    void acceptBackingOff(const std::string& reason);
    void adopt(AcceptedSocket socket);
    // The names besides IP literals that the page and the socket answer to (RequestGate).
    std::vector<std::string> ownNames() const;
    void removeConnection(std::uint64_t id, const SessionPtr& session);
    void closeConnection(std::uint64_t id);
    // ServerFront: what the dispatcher and the pairing handshake ask of the front.
    void verified(const ConnectionPtr& connection, const std::optional<std::string>& deviceId) override;
    void pairingWaits(std::uint64_t connection, bool waiting) override;
    void signedWith(const ConnectionPtr& connection, const std::string& deviceId, const Bytes& key,
                    bool watch) override;
    void noteVerified(const ConnectionPtr& connection);
    // A stranger's message or ping was taken: it pays from the strangers' budget, and its
    // connection waits for its turn when nothing is left.
    void chargeStranger(const ConnectionPtr& connection);
    void scheduleStrangerTurns();
    void sweep();
    void scheduleSweep();
    void updateCount();
    void received(const ConnectionPtr& connection, const SessionPtr& session, std::string_view data);
    void publishOnMain(std::function<void(Published&)> change);
    void failInside(const Envelope& envelope, const ConnectionPtr& connection, const char* what);

    Options options_;
    SerialQueue& mainQueue_;
    ServiceAdvertiser* advertiser_;
    std::function<std::string()> macId_;
    std::function<std::string()> computerName_;
    AsioQueue queue_;

    // Server queue state.
    std::shared_ptr<Listener> listener_;
    bool fixedPort_;
    std::map<std::uint64_t, ConnectionPtr> conns_;
    ConnectionRegistry registry_{ConnectionLimits{}};
    SendLimits sendLimits_;
    std::size_t queuedTotal_ = 0;
    std::size_t queuedPeak_ = 0;
    // Connections not read for now because of what waits to be sent.
    std::set<std::uint64_t> paused_;
    bool sweepScheduled_ = false;
    StrangerBudget strangers_;
    bool strangerTurnScheduled_ = false;
    double lastAcceptFailureReport_ = -1e9;
    std::uint64_t nextConnectionId_ = 1;
    Handler handler_;
    RetryScheduler retry_;
    std::function<void(const Envelope&, const ConnectionPtr&)> sendHook_;
    EnvelopeWriter writer_;  // server queue only
    std::function<void(const std::string&)> verifiedObserver_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> stopped_{false};
    // Behind the front, built by attach(); the dispatcher, which uses the other two, goes first.
    std::unique_ptr<CommandRunner> commands_;
    std::unique_ptr<PairingHandshake> pairing_;
    std::unique_ptr<Dispatcher> dispatcher_;
    // The state pushed to the connections that asked for it; built by attach().
    std::unique_ptr<StatePushes> pushes_;
    // Timers of the front hold the server weakly through this token.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Written on the main queue only.
    ServerStatusModel status_;
};

}  // namespace kestrovane
