// The one translation unit that instantiates Boost.Beast: it costs ~15 s and ~550 MB to compile,
// so nothing else includes it.

#include "server/connection.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <ctime>
#include <deque>

#include "platform/asio_queue.h"
#include "platform/log.h"
#include "server/connection_limits.h"
#include "server/http_page.h"

namespace kestrovane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::socket adoptSocket(asio::io_context& io, const AcceptedSocket& accepted) {
    tcp::socket socket(io);
    // Left closed, the connection's first read fails and it closes like any other.
    if (accepted.descriptor < 0) return socket;
    beast::error_code ec;
    socket.assign(accepted.ipv6 ? tcp::v6() : tcp::v4(), accepted.descriptor, ec);
    if (ec) ::close(accepted.descriptor);
    return socket;
}

class WebSocketConnection final : public Connection {
public:
    WebSocketConnection(asio::io_context& io, ConnectionOwner& owner, std::uint64_t id, AcceptedSocket socket,
                        Options options, Events events)
        : Connection(id, socket.peer),
          owner_(owner),
          options_(options),
          events_(std::move(events)),
          ws_(adoptSocket(io, socket)) {}

    std::optional<double> overSince() const override { return overSince_; }
    std::size_t queued() const override { return queued_; }

    // The request head comes first: a WebSocket upgrade (on any path) goes on to the WebSocket
    // handshake with the bytes read so far; anything else is the phone page's HTTP, answered once.
    void start() override {
        auto& stream = beast::get_lowest_layer(ws_);
        stream.expires_after(options_.headTimeout);
        asio::async_read_until(stream, asio::dynamic_buffer(head_, HttpPage::kMaxHeadBytes), "\r\n\r\n",
                               [self = shared()](beast::error_code ec, std::size_t n) {
                                   if (ec == asio::error::not_found) return self->answerHttp({});
                                   if (ec) return self->close();
                                   self->answerHttp(std::string_view(self->head_).substr(0, n));
                               });
    }

    void send(std::string text) override {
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

    void resume() override {
        if (!paused_ || held_ || !open_ || !SendLimits::mayRead(queued_, owner_.queuedTotal())) return;
        paused_ = false;
        owner_.readResumed(id());
        readNext();
    }

    void hold() override {
        if (open_) held_ = true;
    }

    void release() override {
        if (!held_) return;
        held_ = false;
        pingsWhileHeld_ = 0;
        if (!open_ || reading_) return;
        readOrPause();
    }

    void trust() override { ws_.read_message_max(kMaxMessageBytes); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        open_ = false;
        account(-static_cast<std::ptrdiff_t>(queued_));
        outbox_.clear();
        if (paused_) owner_.readResumed(id());
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        events_.closed(id());
    }

private:
    std::shared_ptr<WebSocketConnection> shared() {
        return std::static_pointer_cast<WebSocketConnection>(shared_from_this());
    }

    // An empty head stands for one too large to read.
    void answerHttp(std::string_view head) {
        static const HttpPage::Site noPage(std::vector<HttpPage::Asset>{});
        const auto& site = options_.site ? *options_.site : noPage;
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        auto reply = head.empty()
                         ? std::optional(HttpPage::serialize(site.badRequest(now), false))
                         : site.reply(head, now, options_.ownNames ? options_.ownNames() : std::vector<std::string>{});
        if (!reply) return acceptWebSocket();
        httpReply_ = std::move(*reply);
        asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(httpReply_),
                          [self = shared()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                          });
    }

    // One answer per connection, and the peer may already have sent more (a second request before
    // the first answer came). Closing now, with that unread, would reset the connection and could
    // destroy the answer before the peer has read it. So say that nothing more comes (the peer
    // reads the whole answer, then its end), take what still arrives for a moment, then close.
    void drain() {
        httpReply_.clear();
        httpReply_.shrink_to_fit();
        auto& stream = beast::get_lowest_layer(ws_);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(kDrainTime);
        head_.assign(kDrainChunk, '\0');
        drainMore();
    }

    void drainMore() {
        beast::get_lowest_layer(ws_).async_read_some(
            asio::buffer(head_), [self = shared()](beast::error_code ec, std::size_t n) { self->drained(ec, n); });
    }

    void drained(beast::error_code ec, std::size_t n) {
        drained_ += n;
        // The peer's end, the time or the amount, whichever comes first.
        if (ec || drained_ > kMostDrained) return close();
        drainMore();
    }

    void acceptWebSocket() {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kStrangerMessageBytes);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping || !open_) return;
            if (held_ && ++pingsWhileHeld_ > kMostPingsWhileHeld) {
                say("connections: closed one from " + peer() + " that kept sending pings while held back");
                return close();
            }
            if (events_.pinged) events_.pinged(shared_from_this());
        });
        ws_.auto_fragment(false);
        ws_.async_accept(asio::buffer(head_), [self = shared()](beast::error_code ec) {
            if (ec) return self->close();
            self->head_.clear();
            self->head_.shrink_to_fit();
            self->open_ = true;
            self->readNext();
        });
    }

    void account(std::ptrdiff_t change) {
        queued_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(queued_) + change);
        owner_.queuedChanged(change, queued_);
        if (!SendLimits::over(queued_)) {
            overSince_.reset();
        } else if (!overSince_) {
            overSince_ = owner_.steadyNow();
        }
    }

    void readOrPause() {
        if (SendLimits::mayRead(queued_, owner_.queuedTotal())) return readNext();
        buffer_.clear();
        paused_ = true;
        owner_.readPaused(id());
    }

    void readNext() {
        // One read at a time: a release() from inside the handler of the read that just ended (a
        // held connection that proved itself with that very message) has already armed the next.
        if (reading_) return;
        reading_ = true;
        buffer_.clear();
        // A large message leaves a large buffer behind; keep only what small messages need.
        if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
        ws_.async_read(buffer_, [self = shared()](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) return self->close();
            const auto data = self->buffer_.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            // Text and binary messages are read alike.
            self->events_.received(self, text);
            if (!self->open_) return;
            if (self->held_) {
                self->buffer_.clear();
                return;
            }
            self->readOrPause();
        });
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()), [self = shared()](beast::error_code ec, std::size_t) {
            if (self->closed_ || self->outbox_.empty()) return;
            // A failed send is lost without a report, and ends a connection that cannot be written.
            if (ec) return self->close();
            const std::size_t sent = self->outbox_.front().size();
            self->outbox_.pop_front();
            self->account(-static_cast<std::ptrdiff_t>(sent));
            if (!self->outbox_.empty()) self->writeNext();
            self->resume();
            self->owner_.sendDrained();
        });
    }

    static constexpr std::size_t kKeptBufferBytes = 64 * 1024;
    static constexpr std::size_t kDrainChunk = 4096;

    ConnectionOwner& owner_;
    Options options_;
    Events events_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::string head_;
    std::string httpReply_;
    std::deque<std::string> outbox_;
    std::size_t queued_ = 0;
    std::optional<double> overSince_;
    bool open_ = false;
    bool closed_ = false;
    // Not read because of what waits to be sent (paused_, until resume()) or because the owner
    // said so (held_, until release()); never both.
    bool paused_ = false;
    bool held_ = false;
    bool reading_ = false;
    int pingsWhileHeld_ = 0;
    std::size_t drained_ = 0;
};

}  // namespace

ConnectionPtr Connection::create(AsioQueue& queue, ConnectionOwner& owner, std::uint64_t id, AcceptedSocket socket,
                                 Options options, Events events) {
    return std::make_shared<WebSocketConnection>(queue.context(), owner, id, std::move(socket), options,
                                                 std::move(events));
}

}  // namespace kestrovane
