// Asio alone (no Beast): the listener compiles in a few seconds beside the connection's unit.

#include "server/listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "platform/asio_queue.h"
#include "server/connection_limits.h"

namespace kestrovane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr int kSocketSendBuffer = 128 * 1024;
}  // namespace

struct Listener::Socket {
    explicit Socket(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
};

Listener::Listener(AsioQueue& queue, Events events)
    : queue_(queue), events_(std::move(events)), socket_(std::make_unique<Socket>(queue.context())) {}

Listener::~Listener() = default;

Listener::Opened Listener::open(const std::string& bindAddress, std::uint16_t port) {
    Opened opened;
    auto& acceptor = socket_->acceptor;
    error_code ec;
    const auto address = asio::ip::make_address(bindAddress, ec);
    if (ec) {
        opened.error = ec.message();
        opened.refused = true;
        return opened;
    }
    tcp::endpoint endpoint(address, port);

    // Creating the socket is the step the system can refuse outright; then nothing is retried.
    acceptor.open(endpoint.protocol(), ec);
    if (ec && address.is_v6()) {
        // No IPv6 on this machine: listen on every IPv4 address instead.
        endpoint = tcp::endpoint(tcp::v4(), port);
        ec.clear();
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) {
        opened.error = ec.message();
        opened.refused = true;
        return opened;
    }

    ipv6_ = endpoint.address().is_v6();
    if (ipv6_) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        opened.error = ec.message();
        opened.addressInUse = ec == asio::error::address_in_use;
        return opened;
    }
    opened.port = acceptor.local_endpoint(ec).port();
    return opened;
}

void Listener::accept() {
    socket_->acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (self->cancelled_) return;
        if (ec) {
            // Out of descriptors: accepting again at once would fail again at once and spin. Wait a
            // little; connections close, or idle ones are closed by the sweep, in the meantime.
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                self->events_.backingOff(ec.message());
                self->queue_.postAfter(kAcceptBackoff, [self] {
                    if (!self->cancelled_) self->accept();
                });
                return;
            }
            if (ec == asio::error::connection_aborted) {
                self->accept();
                return;
            }
            self->events_.failed(ec.message());
            return;
        }
        // Replies are single small writes answered by the phone's next request: Nagle's wait for
        // an acknowledgement would only add delayed-ACK stalls to the round trip.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // A fixed send buffer instead of the kernel's growing one: a phone's answers are a few
        // kilobytes, and a peer that stops reading then shows up in our own queue (where the caps
        // stop reading it) after a little, not after megabytes the kernel kept answering for it.
        socket.set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
        const auto remote = socket.remote_endpoint(ignored);
        AcceptedSocket accepted;
        accepted.ipv6 = self->ipv6_;
        accepted.peer = ConnectionRegistry::addressKey(remote.address().to_string());
        // Should the socket not let go of its descriptor, it closes here and the connection made
        // without one closes at once.
        const int descriptor = socket.release(ignored);
        if (!ignored) accepted.descriptor = descriptor;
        self->events_.accepted(std::move(accepted));
        self->accept();
    });
}

void Listener::cancel() {
    cancelled_ = true;
    error_code ignored;
    socket_->acceptor.close(ignored);
}

}  // namespace kestrovane
