#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovane {

class AsioQueue;
class Connection;
namespace HttpPage {
class Site;
}
using ConnectionPtr = std::shared_ptr<Connection>;

// A socket the listener accepted, handed over as its descriptor: from then on the connection made
// from it owns it.
struct AcceptedSocket {
    int descriptor = -1;
    // The address family of the listener that accepted it.
    bool ipv6 = false;
    // Where it comes from (see ConnectionRegistry::addressKey).
    std::string peer;
};

// What every connection shares with the others: the count of what waits to be sent, and the clock
// the caps are timed on. Called on the server queue, from inside the connections' own handlers.
class ConnectionOwner {
public:
    virtual ~ConnectionOwner() = default;

    // What waits to be sent over one connection changed by `change` bytes, to `queued`.
    virtual void queuedChanged(std::ptrdiff_t change, std::size_t queued) = 0;
    // What waits to be sent over every connection together.
    virtual std::size_t queuedTotal() const = 0;
    // The connection stopped reading because of what waits to be sent, or reads again.
    virtual void readPaused(std::uint64_t id) = 0;
    virtual void readResumed(std::uint64_t id) = 0;
    // A message went out: connections held back may read again.
    virtual void sendDrained() = 0;
    // The steady clock in seconds, which overSince() is on.
    virtual double steadyNow() const = 0;
};

// One accepted connection: the request head first (the phone page's HTTP, answered once, or a
// WebSocket upgrade, each only for a Host and Origin that RequestGate lets through), then a WebSocket with one read
// pending at a time and a queue of outgoing messages with one write in flight. Lives on the server queue's single
// thread. What waits to be sent is counted: past the caps of SendLimits the connection is not read until its peer has
// taken enough, so a peer that never reads cannot make the helper hold its answers without end.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A message larger than this ends its connection, so no peer can make us hold unbounded memory.
    static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
    // Until trust(): nothing a phone sends before it has proved itself comes near this, and a
    // thousand strangers each part way through a message stay within a few megabytes.
    static constexpr std::size_t kStrangerMessageBytes = 16 * 1024;
    // Pings a held connection may send before it is closed: they are answered inside the read, so
    // holding the next message back does not stop them.
    static constexpr int kMostPingsWhileHeld = 32;

    // After an HTTP answer the connection stops sending and reads (and drops) what the peer still
    // sends, for at most this long and this much, before it closes: closing with unread input
    // would reset the connection, and a reset can destroy the answer on its way (a second request
    // sent before the first answer came would cut that answer).
    static constexpr std::chrono::milliseconds kDrainTime{1000};
    static constexpr std::size_t kMostDrained = 64 * 1024;

    struct Options {
        // How long the peer may take to send its first request head before it is closed.
        std::chrono::milliseconds headTimeout{10000};
        // The names this computer answers to (RequestGate::ownNames), asked once per request head;
        // when empty, only IP literals name it.
        std::function<std::vector<std::string>()> ownNames;
        // The phone page that plain HTTP requests are answered from; none: every path is unknown.
        std::shared_ptr<const HttpPage::Site> site{};
    };

    // What happens on this one connection; server queue.
    struct Events {
        // One whole message arrived (text and binary alike), possibly after close() when it was
        // read before.
        std::function<void(const ConnectionPtr& connection, std::string_view data)> received;
        // The connection has closed (called once); it sends and reads nothing more.
        std::function<void(std::uint64_t id)> closed;
        // A ping arrived (and is being answered); may be empty.
        std::function<void(const ConnectionPtr& connection)> pinged;
    };

    // The owner outlives every connection it is told about.
    static ConnectionPtr create(AsioQueue& queue, ConnectionOwner& owner, std::uint64_t id, AcceptedSocket socket,
                                Options options, Events events);
    virtual ~Connection() = default;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id() const { return id_; }
    const std::string& peer() const { return peer_; }
    // When its queue rose above the cap and has stayed there since, on the owner's steady clock.
    virtual std::optional<double> overSince() const = 0;
    // Bytes waiting to be sent.
    virtual std::size_t queued() const = 0;

    // Reads the request head; the owner hears of the connection from now on.
    virtual void start() = 0;
    // Queues one text message (nothing before the WebSocket handshake is done, or after close).
    virtual void send(std::string text) = 0;
    // Reads again if it was held back and what waits to be sent allows it now.
    virtual void resume() = 0;
    // Drops what waits to be sent and closes the socket; the owner is told once.
    virtual void close() = 0;
    // Reads nothing after the message in hand until release(); what waits to be sent still goes.
    virtual void hold() = 0;
    virtual void release() = 0;
    // Its peer has proved itself: messages up to kMaxMessageBytes are taken from now on.
    virtual void trust() = 0;

protected:
    Connection(std::uint64_t id, std::string peer) : id_(id), peer_(std::move(peer)) {}

private:
    std::uint64_t id_;
    std::string peer_;
};

}  // namespace kestrovane
