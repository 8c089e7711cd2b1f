#include "server/server.h"
#include "protocol/error_texts.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <ctime>
#include <deque>
#include <exception>

#include "advertise/service_advertiser.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "server/http_page.h"

namespace kestrovane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr int kSocketSendBuffer = 128 * 1024;
}  // namespace

struct Server::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    bool cancelled = false;
};

// One WebSocket connection: a receive loop with one read pending at a time, and a queue of
// outgoing messages with one write in flight. Lives on the server queue's single thread. What waits
// to be sent is counted: past the caps of SendLimits the connection is not read until its peer has
// taken enough, so a peer that never reads cannot make the helper hold its answers without end.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, std::uint64_t id, tcp::socket socket, std::string peer)
        : server_(server), id_(id), ws_(std::move(socket)), session_(std::make_shared<Server::Session>()) {
        session_->peer = std::move(peer);
    }

    std::uint64_t id() const { return id_; }
    const std::string& peer() const { return session_->peer; }
    std::size_t queued() const { return queued_; }
    // When its queue rose above the cap and has stayed there since, on the server's steady clock.
    std::optional<double> overSince() const { return overSince_; }

    // The request head comes first: a WebSocket upgrade (on any path) goes on to the WebSocket
    // handshake with the bytes read so far; anything else is the phone page's HTTP, answered once.
    void start() {
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(server_.options_.httpHeadTimeout);
        asio::async_read_until(stream, asio::dynamic_buffer(head_, HttpPage::kMaxHeadBytes), "\r\n\r\n",
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   if (ec == asio::error::not_found) return self->answerHttp({});
                                   if (ec) return self->close();
                                   self->answerHttp(std::string_view(self->head_).substr(0, n));
                               });
    }

    void send(std::string text) {
        if (!open_) return;
        account(static_cast<std::ptrdiff_t>(text.size()));
        outbox_.push_back(std::move(text));
        // Far beyond anything a phone is ever sent: not worth keeping in memory for it.
        if (queued_ > SendLimits::kHardPerConnection) {
            say("connections: closed one from " + peer() + " that had " + std::to_string(queued_) +
                " bytes waiting to be sent");
            close();
            return;
        }
        if (outbox_.size() == 1) writeNext();
    }

    // Reads again if it was held back and what waits to be sent allows it now.
    void resume() {
        if (!paused_ || !open_ || !SendLimits::mayRead(queued_, server_.queuedTotal_)) return;
        paused_ = false;
        server_.paused_.erase(id_);
        readNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        open_ = false;
        account(-static_cast<std::ptrdiff_t>(queued_));
        outbox_.clear();
        if (paused_) server_.paused_.erase(id_);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        server_.removeConnection(id_, session_);
    }

private:
    // An empty head stands for one too large to read.
    void answerHttp(std::string_view head) {
        const auto& site = HttpPage::Site::builtIn();
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        auto reply =
            head.empty() ? std::optional(HttpPage::serialize(site.badRequest(now), false)) : site.reply(head, now);
        if (!reply) return acceptWebSocket();
        httpReply_ = std::move(*reply);
        asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(httpReply_),
                          [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
    }

    void acceptWebSocket() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(Server::kMaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.async_accept(asio::buffer(head_), [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->head_.clear();
            self->head_.shrink_to_fit();
            self->open_ = true;
            self->readNext();
        });
    }

    void account(std::ptrdiff_t change) {
        queued_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(queued_) + change);
        server_.queuedTotal_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(server_.queuedTotal_) + change);
        if (queued_ > server_.queuedPeak_) server_.queuedPeak_ = queued_;
        if (!SendLimits::over(queued_)) {
            overSince_.reset();
        } else if (!overSince_) {
            overSince_ = server_.steadyNow();
        }
    }

    void readNext() {
        buffer_.clear();
        // A large message leaves a large buffer behind; keep only what small messages need.
        if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            const auto data = self->buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            self->server_.registry_.heard(self->id_, self->server_.steadyNow());
            // Text and binary messages are read alike.
            self->server_.received(self, self->session_, text);
            if (!self->open_) return;
            if (SendLimits::mayRead(self->queued_, self->server_.queuedTotal_)) {
                self->readNext();
            } else {
                self->buffer_.clear();
                self->paused_ = true;
                self->server_.paused_.insert(self->id_);
            }
        });
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_ || self->outbox_.empty()) return;
            // A failed send is lost without a report, and ends a connection that cannot be written.
            if (ec) return self->close();
            const std::size_t sent = self->outbox_.front().size();
            self->outbox_.pop_front();
            self->account(-static_cast<std::ptrdiff_t>(sent));
            if (!self->outbox_.empty()) self->writeNext();
            self->resume();
            self->server_.sendDrained();
        });
    }

    static constexpr std::size_t kKeptBufferBytes = 64 * 1024;

    Server& server_;
    std::uint64_t id_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::string head_;
    std::string httpReply_;
    std::deque<std::string> outbox_;
    std::size_t queued_ = 0;
    std::optional<double> overSince_;
    Server::SessionPtr session_;
    bool open_ = false;
    bool closed_ = false;
    bool paused_ = false;
};

Server::Server(Options options, SerialQueue& mainQueue, ServiceAdvertiser* advertiser,
               std::function<std::string()> macId, std::function<std::string()> computerName)
    : options_(std::move(options)),
      mainQueue_(mainQueue),
      advertiser_(advertiser),
      macId_(std::move(macId)),
      computerName_(std::move(computerName)),
      queue_("server", AsioQueue::Mode::OwnThread),
      fixedPort_(options_.fixedPort),
      registry_(ConnectionLimits::forDescriptors(openFileLimit())),
      status_(mainQueue) {
    retry_ = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        queue_.postAfter(delay, std::move(task));
    };
    if (advertiser_ != nullptr) {
        advertiser_->setObserver([](const std::string& change) { say("service: " + change); });
    }
}

Server::~Server() {
    stop();
}

void Server::stop() {
    if (stopped_.exchange(true)) return;
    // Everything is closed on the server thread, which then ends. Connections are held elsewhere
    // only weakly, so each one (and its socket) goes here, while the server's io_context exists.
    queue_.sync([this] {
        cancelListener();
        auto conns = conns_;
        alive_.reset();
        for (auto& [id, c] : conns) c->close();
        conns_.clear();
        paused_.clear();
        endWait();
    });
    queue_.stop();
    queue_.join();
}

void Server::setHandler(Handler handler) {
    handler_ = std::move(handler);
}
void Server::setRetryScheduler(RetryScheduler scheduler) {
    retry_ = std::move(scheduler);
}
void Server::setSendHook(std::function<void(const Envelope&, const ConnectionPtr&)> hook) {
    sendHook_ = std::move(hook);
}
void Server::publishOnMain(std::function<void(Published&)> change) {
    status_.post(std::move(change));
}

void Server::start() {
    queue_.post([this] { startOnQueue(); });
}

void Server::restart() {
    queue_.post([this] { restartOnQueue(); });
}

void Server::restartOnQueue() {
    cancelListener();
    startOnQueue();
}

void Server::cancelListener() {
    if (!listener_) return;
    auto listener = std::move(listener_);
    listener->cancelled = true;
    beast::error_code ignored;
    listener->acceptor.close(ignored);
    port_ = 0;
    if (advertiser_ != nullptr) advertiser_->withdraw();
    say("listener: cancelled");
    publishOnMain([](Published& p) { p.running = false; });
}

void Server::startOnQueue() {
    // Listening on a second listener beside a running one would only fail; replace it instead.
    if (listener_) cancelListener();

    auto listener = std::make_shared<Listener>(queue_.context());
    beast::error_code ec;
    auto address = asio::ip::make_address(options_.bindAddress, ec);
    if (ec) {
        const std::string text = ec.message();
        say("listener: failed(" + text + ")", Priority::error);
        publishOnMain([text](Published& p) { p.lastError = text; });
        return;
    }
    const std::uint16_t port = fixedPort_ ? options_.port : 0;
    tcp::endpoint endpoint(address, port);

    // Creating the socket is the step the system can refuse outright; then nothing is retried.
    listener->acceptor.open(endpoint.protocol(), ec);
    if (ec && address.is_v6()) {
        // No IPv6 on this machine: listen on every IPv4 address instead.
        endpoint = tcp::endpoint(tcp::v4(), port);
        ec.clear();
        listener->acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        const std::string text = ec.message();
        say("listener: failed(" + text + ")", Priority::error);
        publishOnMain([text](Published& p) { p.lastError = text; });
        return;
    }
    listener_ = listener;

    if (endpoint.address().is_v6()) listener->acceptor.set_option(asio::ip::v6_only(false), ec);
    listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        listenerFailed(ec.message(), ec == asio::error::address_in_use);
        return;
    }

    const std::uint16_t bound = listener->acceptor.local_endpoint(ec).port();
    port_ = bound;
    say("listener: ready, port " + std::to_string(bound));
    if (advertiser_ != nullptr) {
        ServiceDescription service;
        service.instanceName = computerName_();
        service.type = std::string(Wire::serviceType);
        service.port = bound;
        service.txt = {{"v", std::to_string(Wire::version)}, {"id", macId_()}};
        advertiser_->publish(service);
    }
    publishOnMain([](Published& p) {
        p.running = true;
        p.lastError.reset();
    });
    accept(listener);
}

void Server::listenerFailed(const std::string& description, bool addressInUse) {
    say("listener: failed(" + description + ")", Priority::error);
    if (listener_) {
        beast::error_code ignored;
        listener_->cancelled = true;
        listener_->acceptor.close(ignored);
        listener_.reset();
    }
    port_ = 0;
    if (advertiser_ != nullptr) advertiser_->withdraw();
    // Once the fixed port was found taken, every later listener lets the system choose.
    if (addressInUse) fixedPort_ = false;
    retry_(kRetryDelay, [this] { restartOnQueue(); });
    publishOnMain([description](Published& p) {
        p.running = false;
        p.lastError = description;
    });
}

double Server::steadyNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Server::accept(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept([this, listener](beast::error_code ec, tcp::socket socket) {
        if (listener->cancelled) return;
        if (ec) {
            // Out of descriptors: accepting again at once would fail again at once and spin. Wait a
            // little; connections close, or idle ones are closed by the sweep, in the meantime.
            if (ec == asio::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                const double now = steadyNow();
                if (now - lastAcceptFailureReport_ >= ConnectionRegistry::kReportEverySeconds) {
                    lastAcceptFailureReport_ = now;
                    say("connections: cannot accept (" + ec.message() + "); trying again shortly");
                }
                queue_.postAfter(kAcceptBackoff, [this, listener] {
                    if (!listener->cancelled) accept(listener);
                });
                return;
            }
            if (ec == asio::error::connection_aborted) {
                accept(listener);
                return;
            }
            listenerFailed(ec.message(), false);
            return;
        }
        // Replies are single small writes answered by the phone's next request: Nagle's wait for
        // an acknowledgement would only add delayed-ACK stalls to the round trip.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // A fixed send buffer instead of the kernel's growing one: a phone's answers are a few
        // kilobytes, and a peer that stops reading then shows up in our own queue (where the caps
        // stop reading it) after a little, not after megabytes the kernel kept answering for it.
        socket.set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        const std::string peer = ConnectionRegistry::addressKey(remote.address().to_string());
        adopt(std::make_shared<Connection>(*this, nextConnectionId_++, std::move(socket), peer));
        accept(listener);
    });
}

void Server::adopt(ConnectionPtr connection) {
    auto admission = registry_.admit(connection->id(), connection->peer(), steadyNow());
    for (const auto& line : admission.report) say(line);
    for (const auto id : admission.evict) closeConnection(id);
    conns_.emplace(connection->id(), connection);
    updateCount();
    connection->start();
    scheduleSweep();
}

void Server::closeConnection(std::uint64_t id) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ConnectionPtr connection = it->second;
    connection->close();
}

void Server::removeConnection(std::uint64_t id, const SessionPtr& session) {
    registry_.remove(id);
    if (conns_.erase(id) > 0) updateCount();
    if (session) sessionEnded(session);
    sendDrained();
}

void Server::noteVerified(const ConnectionPtr& connection) {
    if (connection) registry_.verified(connection->id(), steadyNow());
}

std::uint64_t Server::idOf(const ConnectionPtr& connection) {
    return connection ? connection->id() : 0;
}

void Server::sendDrained() {
    if (paused_.empty() || queuedTotal_ > SendLimits::kTotal) return;
    // Copied: resuming changes the set.
    const std::vector<std::uint64_t> waiting(paused_.begin(), paused_.end());
    for (const auto id : waiting) {
        if (const auto it = conns_.find(id); it != conns_.end()) it->second->resume();
    }
}

void Server::scheduleSweep() {
    if (sweepScheduled_) return;
    sweepScheduled_ = true;
    const double interval = std::min(5.0, std::max(0.05, sendLimits_.stallSeconds / 3));
    const auto delay = std::chrono::milliseconds(static_cast<long>(interval * 1000));
    queue_.postAfter(delay, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        sweepScheduled_ = false;
        sweep();
    });
}

void Server::sweep() {
    const double now = steadyNow();
    std::vector<std::uint64_t> closing = registry_.idle(now);
    std::size_t stalled = 0;
    for (const auto& [id, c] : conns_) {
        if (c->overSince() && now - *c->overSince() >= sendLimits_.stallSeconds) {
            closing.push_back(id);
            ++stalled;
        }
    }
    if (stalled > 0) {
        say("connections: closed " + std::to_string(stalled) + " whose peer stopped reading what it was sent");
    }
    for (const auto id : closing) closeConnection(id);
    if (!conns_.empty()) scheduleSweep();
}

void Server::updateCount() {
    const int count = static_cast<int>(conns_.size());
    publishOnMain([count](Published& p) { p.connectedCount = count; });
}

void Server::received(const ConnectionPtr& connection, const SessionPtr& session, std::string_view data) {
    if (data.empty()) return;
    auto envelope = decodeEnvelope(data);
    // Junk is dropped without an answer; the connection stays open for the next message.
    if (!envelope) return;
    // What fails inside one request (the random source, memory) ends that request, not the helper.
    try {
        if (handler_) {
            handler_(*envelope, connection, session);
        } else {
            fail(ErrorText::kUnknownType, std::nullopt, connection);
        }
    } catch (const std::exception& e) {
        failInside(*envelope, connection, e.what());
    } catch (...) {
        failInside(*envelope, connection, "unknown exception");
    }
}

void Server::failInside(const Envelope& envelope, const ConnectionPtr& connection, const char* what) {
    say(std::string("server: a ") + (envelope.type == "req" ? "request" : "message") + " failed inside (" + what + ")");
    try {
        fail(ErrorText::kCouldNotServe, envelope.type == "req" ? envelope.id : std::nullopt, connection);
    } catch (...) {
        // Nothing more can be said to this peer.
    }
}

void Server::send(const Envelope& envelope, const ConnectionPtr& connection) {
    if (sendHook_) {
        sendHook_(envelope, connection);
        return;
    }
    if (!connection) return;
    connection->send(encode(envelope));
}

void Server::fail(const std::string& message, const std::optional<std::string>& id, const ConnectionPtr& connection) {
    Envelope e("error");
    e.message = message;
    e.id = id;
    send(e, connection);
}

}  // namespace kestrovane
