#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <optional>

namespace kestrovane::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Answers are small JSON documents; a cap keeps a misbehaving peer from filling memory.
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;

}  // namespace

struct WsClient::Impl {
    asio::io_context io;
    std::optional<websocket::stream<beast::tcp_stream>> ws;
    bool open = false;

    // Runs the io_context until `done` is set or the deadline passes; on the deadline the socket is closed so
    // the pending operation finishes with an error, and a timeout is reported.
    void runUntil(const bool& done, Deadline deadline, const char* step, const std::function<void()>& cancel = {}) {
        io.restart();
        while (!done && io.run_one_until(deadline) > 0) {
        }
        if (done) return;
        if (cancel) cancel();
        if (ws) beast::get_lowest_layer(*ws).close();
        io.restart();
        io.run();
        open = false;
        throw NetworkError(std::string("no answer in time (") + step + ")");
    }

    static void check(const beast::error_code& ec, const char* step, bool& open) {
        if (!ec) return;
        open = false;
        if (ec == websocket::error::closed) throw NetworkError(std::string("the helper closed the connection"));
        throw NetworkError(std::string(step) + ": " + ec.message());
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    close();
}

void WsClient::connect(const WsUrl& url, Deadline deadline) {
    Impl& m = *impl_;
    m.ws.emplace(m.io);
    m.ws->read_message_max(kMaxMessage);
    m.ws->text(true);

    tcp::resolver resolver(m.io);
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(url.host, std::to_string(url.port), [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
    });
    m.runUntil(done, deadline, "resolving the host", [&] { resolver.cancel(); });
    Impl::check(ec, "cannot resolve the host", m.open);

    done = false;
    beast::get_lowest_layer(*m.ws).async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        ec = e;
        done = true;
    });
    m.runUntil(done, deadline, "connecting");
    Impl::check(ec, "cannot connect", m.open);

    done = false;
    const bool v6 = url.host.find(':') != std::string::npos;
    const std::string hostHeader = (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
    m.ws->async_handshake(hostHeader, url.path, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    m.runUntil(done, deadline, "WebSocket handshake");
    Impl::check(ec, "WebSocket handshake failed", m.open);
    m.open = true;
}

void WsClient::send(const std::string& text, Deadline deadline) {
    Impl& m = *impl_;
    if (!m.open) throw NetworkError("not connected");
    bool done = false;
    beast::error_code ec;
    m.ws->async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    m.runUntil(done, deadline, "sending");
    Impl::check(ec, "cannot send", m.open);
}

std::string WsClient::receive(Deadline deadline) {
    Impl& m = *impl_;
    if (!m.open) throw NetworkError("not connected");
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    m.ws->async_read(buffer, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    m.runUntil(done, deadline, "waiting for the helper");
    Impl::check(ec, "connection failed", m.open);
    return beast::buffers_to_string(buffer.data());
}

void WsClient::close() {
    Impl& m = *impl_;
    if (!m.ws) return;
    if (m.open) {
        m.open = false;
        bool done = false;
        m.ws->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
        try {
            m.runUntil(done, std::chrono::steady_clock::now() + std::chrono::seconds(1), "closing");
        } catch (const NetworkError&) {
            // The peer did not answer the close in time; the socket is closed either way.
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*m.ws).socket().close(ignored);
    m.ws.reset();
}

}  // namespace kestrovane::remote
