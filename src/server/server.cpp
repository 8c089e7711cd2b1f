#include "server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "advertise/service_advertiser.h"
#include "platform/log.h"

namespace kestrovane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Server::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    bool cancelled = false;
};

// One WebSocket connection: a receive loop with one read pending at a time, and a queue of
// outgoing messages with one write in flight. Lives on the server queue's single thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server& server, std::uint64_t id, tcp::socket socket)
        : server_(server), id_(id), ws_(std::move(socket)), session_(std::make_shared<Server::Session>()) {}

    std::uint64_t id() const { return id_; }

    void start() {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(Server::kMaxMessageBytes);
        ws_.auto_fragment(false);
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->open_ = true;
            self->readNext();
        });
    }

    void send(std::string text) {
        if (!open_) return;
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) writeNext();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        open_ = false;
        outbox_.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        server_.removeConnection(id_);
    }

private:
    void readNext() {
        buffer_.clear();
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            const auto data = self->buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            // Text and binary messages are read alike.
            self->server_.received(self, self->session_, text);
            if (self->open_) self->readNext();
        });
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // A failed send is lost without a report; a broken connection is noticed by the read.
            if (ec || self->outbox_.empty()) return;
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) self->writeNext();
        });
    }

    Server& server_;
    std::uint64_t id_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    Server::SessionPtr session_;
    bool open_ = false;
    bool closed_ = false;
};

Server::Server(Options options, SerialQueue& mainQueue, ServiceAdvertiser* advertiser,
               std::function<std::string()> macId, std::function<std::string()> computerName)
    : options_(std::move(options)),
      mainQueue_(mainQueue),
      advertiser_(advertiser),
      macId_(std::move(macId)),
      computerName_(std::move(computerName)),
      queue_("server", AsioQueue::Mode::OwnThread),
      fixedPort_(options_.fixedPort) {
    retry_ = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        queue_.postAfter(delay, std::move(task));
    };
    if (advertiser_ != nullptr) {
        advertiser_->setObserver([](const std::string& change) { say("service: " + change); });
    }
}

Server::~Server() {
    // Close everything on the server thread, then let the queue's destructor stop it.
    queue_.sync([this] {
        cancelListener();
        auto conns = conns_;
        for (auto& [id, c] : conns) c->close();
        conns_.clear();
    });
    queue_.stop();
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
void Server::setObserver(std::function<void()> observer) {
    observer_ = std::move(observer);
}
void Server::notifyObserver() {
    if (observer_) observer_();
}

void Server::publishOnMain(std::function<void(Published&)> change) {
    mainQueue_.post([this, change = std::move(change)] {
        change(published_);
        notifyObserver();
    });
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

void Server::accept(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept([this, listener](beast::error_code ec, tcp::socket socket) {
        if (listener->cancelled) return;
        if (ec) {
            // Running out of descriptors is the connection's problem, not the listener's.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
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
        adopt(std::make_shared<Connection>(*this, nextConnectionId_++, std::move(socket)));
        accept(listener);
    });
}

void Server::adopt(ConnectionPtr connection) {
    conns_.emplace(connection->id(), connection);
    updateCount();
    connection->start();
}

void Server::removeConnection(std::uint64_t id) {
    if (conns_.erase(id) > 0) updateCount();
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
    if (handler_) {
        handler_(*envelope, connection, session);
    } else {
        fail("知らない種類です", std::nullopt, connection);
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
