#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "protocol/wire.h"
#include "server/connection.h"
#include "server/connection_limits.h"
#include "server/pairing_session.h"
#include "server/server_status.h"

namespace kestrovane {

class PairStore;
class ServerFront;

// The computer's side of pairing a phone: the challenge, the one request that waits for the
// person, their decision on main, the key on its way to the keyring, and the signed result. Each
// connection's own step lives in its PairingSession; this holds what connections share: the
// request on screen, how often each address may ask (PairRateLimiter) and which addresses are not
// heard (PairMutes). Server queue only, except where a method says otherwise.
//
// A pending pairing has no timer of its own: it waits until it is decided, replaced by a newer
// request, or withdrawn when its connection closes or its address is muted.
class PairingHandshake {
public:
    using SessionPtr = std::shared_ptr<PairingSession>;

    struct Context {
        PairStore& store;
        // Stamps the paired phone's `pairedAt`.
        Clock& clock;
        std::function<std::string()> computerName;
        // Brings up the approval window (or the terminal prompt); main queue, after pendingPair is set.
        std::function<void()> showPairWindow;
        // The clock of pairing's time windows (mutes, blocks, how often a host may ask); a steady
        // clock when absent.
        const Clock* pairingClock = nullptr;
    };

    // `queue` is the server queue, `status` the published status the owner's screen reads on main.
    PairingHandshake(ServerFront& front, SerialQueue& queue, SerialQueue& mainQueue, ServerStatusModel& status,
                     Context context);

    PairingHandshake(const PairingHandshake&) = delete;
    PairingHandshake& operator=(const PairingHandshake&) = delete;

    // A pairRequest on the connection of `session`.
    void request(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session);
    // The connection of `session` has closed: a pairing that waits for the person on it is withdrawn.
    void connectionClosed(const SessionPtr& session);
    // The server stops: the wait ends, and decisions or keyring answers that come later do nothing.
    void stop();

private:
    // The one pairing that waits for the person, as the server queue knows it: its session, the id
    // its decision must carry, and its connection (0 without one), which the idle sweep spares.
    struct WaitingPair {
        std::weak_ptr<PairingSession> session;
        std::string id;
        std::uint64_t connection = 0;
        std::weak_ptr<Connection> handle;
        std::string from;
    };

    void challenge(const Envelope& envelope, const Bytes& phonePub, const ConnectionPtr& connection,
                   const SessionPtr& session);
    // Main queue: the request goes on the owner's screen with the actions that decide it.
    void show(const std::weak_ptr<Connection>& connection, const SessionPtr& session, const std::string& pendingId,
              const std::string& code, const std::string& name);
    void decided(bool approve, const ConnectionPtr& connection, const SessionPtr& session,
                 const std::string& pendingId);
    void store(const PairDecision& decision, const ConnectionPtr& connection, const SessionPtr& session,
               const std::string& macId);
    void refuse(const ConnectionPtr& connection, const char* message);
    // The address of `session` asked too often: this request and the one of the same address that
    // waits for the owner, if any, are refused, and the owner is told once.
    void mute(const ConnectionPtr& connection, const SessionPtr& session);
    // Takes the request with this id off the owner's screen (main queue).
    void withdrawShown(const std::string& pendingId);
    // Ends the wait (if `id` is still the one waiting, or always without one).
    void endWait(const std::optional<std::string>& id = std::nullopt);
    double now() const;

    ServerFront& front_;
    SerialQueue& queue_;
    SerialQueue& mainQueue_;
    ServerStatusModel& status_;
    Context context_;

    PairRateLimiter limiter_;
    PairMutes mutes_;
    std::uint64_t muteSerial_ = 0;
    double lastLimitReport_ = -1e9;
    std::optional<WaitingPair> waiting_;
    // Decisions on main and keyring answers hold the handshake weakly through this token.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrovane
