// The phone page's HTTP on the listener's port, over real loopback sockets: answers, refusals,
// slow peers, and WebSocket upgrades on any path. The helper is reached by address or as
// "localhost" here: other names are refused (RequestGate).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "advertise/recording_advertiser.h"
#include "platform/asio_queue.h"
#include "protocol/error_texts.h"
#include "server/http_page.h"
#include "server/page_assets.h"
#include "server/server.h"

namespace kestrovane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Running {
    explicit Running(std::chrono::milliseconds headTimeout = 10s, ServiceAdvertiser* advertiser = nullptr)
        : main("main", AsioQueue::Mode::OwnThread),
          server(
              {0, false, "127.0.0.1", headTimeout, std::make_shared<const HttpPage::Site>(pageAssets())}, main,
              advertiser, [] { return std::string("MAC-ID"); }, [] { return std::string("書斎"); }) {
        server.setObserver([this] {
            std::lock_guard lock(mutex);
            running = server.published().running;
            changed.notify_all();
        });
        server.start();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [this] { return running; });
    }
    ~Running() {
        main.sync([this] { main.stop(); });
    }
    std::uint16_t port() const { return server.port(); }

    AsioQueue main;
    Server server;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
};

// Sends `request` (possibly in part) and reads until the server closes, bounded in time. Returns
// what arrived and whether the server closed the connection within the bound.
struct Exchange {
    std::string received;
    bool closed = false;
};

Exchange exchange(std::uint16_t port, const std::string& request, std::chrono::seconds bound = 10s) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    Exchange out;
    std::array<char, 4096> chunk{};
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            out.received.append(chunk.data(), n);
            if (ec) {
                out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
                return;
            }
            readMore();
        });
    };
    readMore();
    io.run_for(bound);
    return out;
}

std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

TEST(HttpServing, AnswersOnceAndCloses) {
    Running r;
    ASSERT_TRUE(r.running);
    struct Row {
        const char* why;
        std::string request;
        const char* status;
    };
    const Row rows[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"the labels", "GET /vcp.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"unknown path", "GET /secrets.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"wrong method", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"a name that is not this computer's", "GET / HTTP/1.1\r\nHost: kestrovane.test\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"malformed", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"headers over the cap",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(HttpPage::kMaxHeadBytes, 'c') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(3 * HttpPage::kMaxHeadBytes, 'x'),
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& row : rows) {
        const auto got = exchange(r.port(), row.request);
        EXPECT_EQ(statusLine(got.received), row.status) << row.why;
        EXPECT_TRUE(got.closed) << row.why;
    }

    const auto assets = pageAssets();
    const auto& page = *std::find_if(assets.begin(), assets.end(), [](const auto& a) { return a.path == "/"; });
    const auto get = exchange(r.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").received;
    EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), page.body);
    const auto head = exchange(r.port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").received;
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(page.body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "a HEAD answer carries no body";
}

TEST(HttpServing, AnswersToTheNameTheResponderGaveTheComputer) {
    // After a collision on the network the responder calls this computer "desk-7.local": phones
    // that found the service by DNS-SD may open the page by that name. The name can change while
    // the helper runs.
    RecordingAdvertiser advertiser;
    advertiser.setHostName("desk-7.local");
    Running r(10s, &advertiser);
    ASSERT_TRUE(r.running);
    const auto get = [&r](const std::string& host) {
        return statusLine(exchange(r.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").received);
    };
    EXPECT_EQ(get("desk-7.local:" + std::to_string(r.port())), "HTTP/1.1 200 OK");
    EXPECT_EQ(get("desk-8.local"), "HTTP/1.1 421 Misdirected Request");
    advertiser.setHostName("desk-8.local");
    EXPECT_EQ(get("desk-8.local"), "HTTP/1.1 200 OK");
    EXPECT_EQ(get("desk-7.local"), "HTTP/1.1 421 Misdirected Request");
}

TEST(HttpServing, IncompleteRequestIsClosedAfterTheTimeout) {
    // The timeout is short here so the test does not wait long; the bound of the read is generous.
    Running r(200ms);
    ASSERT_TRUE(r.running);
    const auto got = exchange(r.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.received, "");
    // The listener goes on serving.
    EXPECT_EQ(statusLine(exchange(r.port(), "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n").received), "HTTP/1.1 200 OK");
}

TEST(HttpServing, UpgradeOnAnyPathIsAWebSocket) {
    Running r;
    ASSERT_TRUE(r.running);
    for (const char* path : {"/", "/ws", "/assets/app.js", "/nope?x=1", "/index.html"}) {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), r.port()));
        beast::error_code ec;
        ws.handshake("localhost", path, ec);
        ASSERT_FALSE(ec) << path << ": " << ec.message();
        ws.text(true);
        ws.write(asio::buffer(std::string(R"({"type":"hello"})")));
        beast::flat_buffer b;
        ws.read(b);
        // No dispatcher is attached here: every envelope is an unknown type.
        EXPECT_EQ(nlohmann::json::parse(beast::buffers_to_string(b.data())),
                  (nlohmann::json{{"type", "error"}, {"message", ErrorText::kUnknownType}}))
            << path;
        ws.close(websocket::close_code::normal);
    }
}

}  // namespace
}  // namespace kestrovane
