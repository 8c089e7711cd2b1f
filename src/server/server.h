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

#include "pairing/pair_crypto.h"
#include "platform/asio_queue.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/connection.h"
#include "server/connection_limits.h"
#include "server/listener.h"
#include "server/nonce_cache.h"
#include "server/request_handler.h"
#include "server/server_status.h"

namespace kestrovane {

class ServiceAdvertiser;
class PairStore;
class DisplayService;
class HostControls;

// The network front of the helper: the listener with its DNS-SD advertisement, the open
// connections and the caps on them (the dispatcher only passes a connection back to send() and
// fail()). Everything of it runs on its own serial queue ("server"); the published fields are
// written on the main queue only.
class Server : private ConnectionOwner {
public:
    // The phone that asked to pair on a connection.
    struct PairDevice {
        std::string id;
        std::string name;
        Bytes pub;
    };

    // Where the pairing handshake stands on one connection.
    enum class PairStep {
        None,        // no pairing asked for (or the last one has been answered)
        Challenged,  // the challenge went out; the person has not decided
        Storing,     // approved: the key is on its way to the keyring, the phone's result waits
    };

    // Per-connection record, filled by the pairing handshake while a pairing is in progress.
    // Touched only on the server queue.
    struct Session {
        PairStep pairStep = PairStep::None;
        // Set while Challenged: the id the person's decision must carry (the one whose code they
        // saw), our key for this handshake and the phone that asked.
        std::string pairId;
        std::optional<PairCrypto::PrivateKey> pairPriv;
        std::optional<PairDevice> pairDevice;
        // Where the connection comes from (see ConnectionRegistry::addressKey); pairing requests
        // are counted per address.
        std::string peer;
        // Set once its connection has closed: a pairing that waited on it is withdrawn, and an
        // approval that comes later stores nothing.
        bool ended = false;
    };
    using SessionPtr = std::shared_ptr<Session>;

    // What the user interface shows; lives on the main queue (see ServerStatusModel).
    using PendingPair = kestrovane::PendingPair;
    using Published = ServerStatus;

    using Handler = std::function<void(const Envelope&, const ConnectionPtr&, const SessionPtr&)>;
    using RetryScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    // What requests act on. The application passes the shared instances; tests pass their own.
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
    };

    static constexpr double kNonceRetentionSeconds = RequestHandler::kNonceRetentionSeconds;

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
    void send(const Envelope& envelope, const ConnectionPtr& connection);
    void fail(const std::string& message, const std::optional<std::string>& id, const ConnectionPtr& connection);

    // The dispatcher of decoded envelopes, called on the server queue. Set before start().
    void setHandler(Handler handler);
    // Tests replace the 3-second retry timer to check its delay without waiting.
    void setRetryScheduler(RetryScheduler scheduler);
    // Caps on connections (by default what the descriptor limit in force at construction allows)
    // and on what waits to be sent. Call before start().
    void setConnectionLimits(ConnectionLimits limits) { registry_ = ConnectionRegistry(limits); }
    void setSendLimits(SendLimits limits) { sendLimits_ = limits; }
    void setStrangerBudget(StrangerBudget budget) { strangers_ = std::move(budget); }

    // Called on the server queue when the connection of `session` has closed. A pairing that waits
    // for the user on it is withdrawn.
    void sessionEnded(const SessionPtr& session);

    // Server queue only: bytes waiting to be sent over every connection, and the connections open.
    std::size_t queuedBytes() const { return queuedTotal_; }
    // The most that ever waited to be sent over one connection.
    std::size_t queuedPeak() const { return queuedPeak_; }
    std::size_t connectionCount() const { return conns_.size(); }
    // Strangers' connections not read until their turn comes (see StrangerBudget).
    std::size_t strangersWaiting() const { return strangers_.waiting(); }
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

    // Dispatch of one decoded envelope; server queue.
    void handle(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session);
    // Executes one authenticated command; completion runs once, on any queue.
    void run(const Command& command, std::function<void(Reply)> completion);
    // The state report; completion runs on the server queue.
    void state(std::function<void(HostState)> completion);
    // run() for the request path: the reply as its JSON text, written straight from the display
    // service's published snapshot. The same text as encode() of run()'s reply; completion runs
    // once, on any queue (at once, on the calling queue, when nothing needs waiting for).
    // With keySeed, the reply carries it (the answer to "rollKey").
    void runForText(const Command& command, std::function<void(std::string)> completion,
                    std::optional<std::string> keySeed = std::nullopt);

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
    void noteVerified(const ConnectionPtr& connection);
    // A stranger's message or ping was taken: it pays from the strangers' budget, and its
    // connection waits for its turn when nothing is left.
    void chargeStranger(const ConnectionPtr& connection);
    void scheduleStrangerTurns();
    void sweep();
    void scheduleSweep();
    static std::uint64_t idOf(const ConnectionPtr& connection);
    void updateCount();
    void received(const ConnectionPtr& connection, const SessionPtr& session, std::string_view data);
    void publishOnMain(std::function<void(Published&)> change);
    void failInside(const Envelope& envelope, const ConnectionPtr& connection, const char* what);
    void handlePairRequest(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session);
    void finishPair(bool approve, const ConnectionPtr& connection, const SessionPtr& session,
                    const std::string& pendingId);
    void refusePair(const ConnectionPtr& connection, const char* message);
    // The address of `session` asked too often: this request and the one of the same address that
    // waits for the owner, if any, are refused, and the owner is told once.
    void mutePairing(const ConnectionPtr& connection, const SessionPtr& session);
    // Takes the request with this id off the owner's screen (main queue).
    void withdrawShown(const std::string& pendingId);
    double pairNow() const;
    // Carries out the command; `answer` runs once, after the command's change, with the message
    // of a failure or nothing.
    void execute(const Command& command, std::function<void(std::optional<std::string>)> answer);
    void replyText(std::optional<std::string> message, std::function<void(std::string)> completion,
                   std::optional<std::string> keySeed = std::nullopt);
    HostState stateWithoutDisplays();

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
    PairRateLimiter pairLimiter_;
    PairMutes pairMutes_;
    std::uint64_t muteSerial_ = 0;
    SendLimits sendLimits_;
    std::size_t queuedTotal_ = 0;
    std::size_t queuedPeak_ = 0;
    // Connections not read for now because of what waits to be sent.
    std::set<std::uint64_t> paused_;
    bool sweepScheduled_ = false;
    StrangerBudget strangers_;
    bool strangerTurnScheduled_ = false;
    double lastAcceptFailureReport_ = -1e9;
    double lastPairLimitReport_ = -1e9;
    // The one pairing that waits for the person, as the server queue knows it: its session, the
    // id its decision must carry, and its connection (0 without one), which the idle sweep spares.
    struct WaitingPair {
        std::weak_ptr<Session> session;
        std::string id;
        std::uint64_t connection = 0;
        std::string from;
    };
    std::optional<WaitingPair> waiting_;
    // Ends the wait (if `id` is still the one waiting, or always without one).
    void endWait(const std::optional<std::string>& id = std::nullopt);
    std::uint64_t nextConnectionId_ = 1;
    Handler handler_;
    RetryScheduler retry_;
    std::function<void(const Envelope&, const ConnectionPtr&)> sendHook_;
    std::function<void(const std::string&)> verifiedObserver_;
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> stopped_{false};
    std::optional<Context> context_;
    // The replay cache: each nonce with the time its request passed the signature and clock checks.
    NonceCache seenNonces_{kNonceRetentionSeconds};
    std::optional<RequestHandler> requests_;
    // Pending decisions hold the server weakly through this token.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Written on the main queue only.
    ServerStatusModel status_;
};

}  // namespace kestrovane
