#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "advertise/service_advertiser.h"
#include "platform/asio_queue.h"
#include "protocol/error_texts.h"
#include "server/server.h"

namespace kestrovane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class FakeAdvertiser final : public ServiceAdvertiser {
public:
    void publish(const ServiceDescription& d) override {
        std::lock_guard lock(mutex);
        published.push_back(d);
        live = true;
    }
    void withdraw() override {
        std::lock_guard lock(mutex);
        live = false;
    }
    void setObserver(std::function<void(const std::string&)>) override {}

    std::mutex mutex;
    std::vector<ServiceDescription> published;
    bool live = false;
};

// A phone-side client on loopback, synchronous.
class Client {
public:
    // `from`: the loopback address to connect from, so one machine can stand for several hosts.
    explicit Client(std::uint16_t port, const char* from = nullptr) : ws_(io_) {
        auto& socket = ws_.next_layer();
        if (from != nullptr) {
            socket.open(tcp::v4());
            socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/");
    }
    // Sends without waiting; false once the peer has stopped taking data (or the connection ended).
    bool trySend(const std::string& s) {
        ws_.next_layer().non_blocking(true);
        return sendTextUnlessClosed(s);
    }
    // Blocking; false when the peer closed the connection while it was being written to.
    bool sendTextUnlessClosed(const std::string& s) {
        beast::error_code ec;
        ws_.text(true);
        ws_.write(asio::buffer(s), ec);
        return !ec;
    }
    void sendText(const std::string& s) {
        ws_.text(true);
        ws_.write(asio::buffer(s));
    }
    void sendBinary(const std::string& s) {
        ws_.binary(true);
        ws_.write(asio::buffer(s));
    }
    std::string read() {
        beast::flat_buffer b;
        ws_.read(b);
        return beast::buffers_to_string(b.data());
    }
    // True when the server closed the connection.
    bool readFails() {
        beast::flat_buffer b;
        beast::error_code ec;
        ws_.read(b, ec);
        return static_cast<bool>(ec);
    }
    void close() { ws_.close(websocket::close_code::normal); }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

struct Harness {
    explicit Harness(Server::Options options = {0, false, "127.0.0.1"})
        : main("main", AsioQueue::Mode::OwnThread),
          server(
              options, main, &advertiser, [] { return std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"); },
              [] { return std::string("書斎"); }) {
        server.setObserver([this] {
            std::lock_guard lock(mutex);
            snapshot = server.published();
            changed.notify_all();
        });
    }
    // The server publishes to the main queue up to its last moment (closing its listener is a
    // change too), and the observer uses the members below and the server itself: the main queue
    // finishes what is queued, then stops, so nothing runs there once they start to be destroyed.
    ~Harness() {
        main.sync([this] { main.stop(); });
    }

    // Waits (bounded) until the published fields satisfy pred.
    bool waitFor(const std::function<bool(const Server::Published&)>& pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return pred(snapshot); });
    }
    // The published fields as the observer last saw them; the observer may be writing them.
    Server::Published current() {
        std::lock_guard lock(mutex);
        return snapshot;
    }

    FakeAdvertiser advertiser;
    AsioQueue main;
    Server server;
    std::mutex mutex;
    std::condition_variable changed;
    Server::Published snapshot;
};

TEST(Server, JunkGetsNoAnswerAndTheConnectionStaysUsable) {
    Harness h;
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client c(h.server.port());
    for (const char* junk : {"not json", "{}", R"({"type":5})", "[1,2]", R"({"type":"hello","ts":1.5})"}) {
        c.sendText(junk);
    }
    c.sendText(R"({"type":"ping","id":"7"})");
    // The first answer is the one to the only decodable envelope.
    const auto answer = nlohmann::json::parse(c.read());
    EXPECT_EQ(answer, (nlohmann::json{{"type", "error"}, {"message", ErrorText::kUnknownType}}));
}

TEST(Server, BinaryMessageIsReadLikeText) {
    Harness h;
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client c(h.server.port());
    c.sendBinary(R"({"type":"hello"})");
    EXPECT_EQ(nlohmann::json::parse(c.read())["type"], "error");
}

TEST(Server, HandlerGetsEveryEnvelopeWithItsOwnSession) {
    Harness h;
    std::mutex m;
    std::vector<std::pair<std::string, const void*>> seen;
    h.server.setHandler([&](const Envelope& e, const ConnectionPtr& conn, const Server::SessionPtr& s) {
        {
            std::lock_guard lock(m);
            seen.emplace_back(e.type, s.get());
        }
        Envelope back("echo");
        back.id = e.type;
        h.server.send(back, conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client a(h.server.port());
    Client b(h.server.port());
    a.sendText(R"({"type":"one"})");
    EXPECT_EQ(nlohmann::json::parse(a.read())["id"], "one");
    a.sendText(R"({"type":"two"})");
    EXPECT_EQ(nlohmann::json::parse(a.read())["id"], "two");
    b.sendText(R"({"type":"three"})");
    EXPECT_EQ(nlohmann::json::parse(b.read())["id"], "three");
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, seen[1].second);
    EXPECT_NE(seen[0].second, seen[2].second);
}

TEST(Server, DisconnectLowersTheCount) {
    Harness h;
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    auto a = std::make_unique<Client>(h.server.port());
    Client b(h.server.port());
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 2; }));
    a->close();
    a.reset();
    EXPECT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 1; }));
}

// The first step of the helper's stop: the advertisement, the listener and every open connection
// go, the server thread ends, and what is handed to the server afterwards never runs.
TEST(Server, StopClosesTheListenerAndEveryConnectionAndEndsTheServerThread) {
    Harness h;
    h.server.setHandler([&](const Envelope&, const ConnectionPtr& conn, const Server::SessionPtr&) {
        h.server.send(Envelope("fine"), conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    const auto port = h.server.port();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(port));
    clients[0]->sendText(R"({"type":"hello"})");
    EXPECT_NE(clients[0]->read().find("fine"), std::string::npos);
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 5; }));

    h.server.stop();
    EXPECT_EQ(h.server.port(), 0);
    {
        std::lock_guard lock(h.advertiser.mutex);
        EXPECT_FALSE(h.advertiser.live);
    }
    for (auto& c : clients) EXPECT_TRUE(c->readFails());
    EXPECT_THROW(Client late(port), boost::system::system_error) << "nothing listens any more";
    EXPECT_TRUE(h.waitFor([](const auto& p) { return !p.running && p.connectedCount == 0; }));

    bool ran = false;
    h.server.queue().post([&] { ran = true; });
    h.server.start();
    h.server.stop();
    EXPECT_FALSE(ran);
    EXPECT_EQ(h.server.port(), 0);
}

TEST(Server, OversizedMessageEndsOnlyThatConnection) {
    Harness h;
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client big(h.server.port());
    Client other(h.server.port());
    // Closed as soon as the size is known, so the write itself may fail part way.
    big.sendTextUnlessClosed(std::string(Server::kMaxMessageBytes + 1, 'x'));
    EXPECT_TRUE(big.readFails());
    other.sendText(R"({"type":"x"})");
    EXPECT_EQ(nlohmann::json::parse(other.read())["type"], "error");
}

// Ports taken by the test: `count` listening sockets on loopback at `first`, `first` + 1, ...
// Nothing when any of them is held by someone else already.
std::vector<std::unique_ptr<tcp::acceptor>> takePorts(asio::io_context& io, std::uint16_t first, int count) {
    std::vector<std::unique_ptr<tcp::acceptor>> taken;
    for (int i = 0; i < count; ++i) {
        auto a = std::make_unique<tcp::acceptor>(io);
        beast::error_code ec;
        a->open(tcp::v4(), ec);
        if (!ec) a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(first + i)), ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return {};
        taken.push_back(std::move(a));
    }
    return taken;
}

// A run of `count` ports on loopback nobody holds, taken by the test; its first port in `first`.
std::vector<std::unique_ptr<tcp::acceptor>> takeFreeRun(asio::io_context& io, int count, std::uint16_t& first) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        first = probe.local_endpoint().port();
        probe.close();
        if (first > 65535 - count) continue;
        auto taken = takePorts(io, first, count);
        if (!taken.empty()) return taken;
    }
    return {};
}

TEST(Server, PortChoicesAfterTheAskedPortWasTaken) {
    using Ports = std::vector<std::uint16_t>;
    EXPECT_EQ(Server::portChoices(49770, true, false), Ports{49770});
    EXPECT_EQ(Server::portChoices(49770, false, true),
              (Ports{49771, 49772, 49773, 49774, 49775, 49776, 49777, 49778, 49779, 0}));
    EXPECT_EQ(Server::portChoices(0, false, false), Ports{0}) << "--port 0";
    EXPECT_EQ(Server::portChoices(65533, false, true), (Ports{65534, 65535, 0})) << "never past the last port";
}

// The asked port and the next two are held by the test: three seconds after the failure the
// helper listens on the third after it, advertises that port and says in its status which port
// was taken.
TEST(Server, ATakenPortMovesToTheNextFreeOneOfAFewAfterItAfterThreeSeconds) {
    asio::io_context io;
    std::uint16_t asked = 0;
    auto taken = takeFreeRun(io, 4, asked);
    ASSERT_EQ(taken.size(), 4u) << "no four free ports in a row on loopback";
    taken.pop_back();  // asked + 3 is left free

    Harness h({asked, true, "127.0.0.1"});
    std::mutex m;
    std::vector<std::chrono::milliseconds> delays;
    std::function<void()> pending;
    h.server.setRetryScheduler([&](std::chrono::milliseconds d, std::function<void()> task) {
        std::lock_guard lock(m);
        delays.push_back(d);
        pending = std::move(task);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.lastError.has_value(); }));
    const auto failed = h.current();
    EXPECT_FALSE(failed.running);
    EXPECT_NE(failed.lastError->find("in use"), std::string::npos) << *failed.lastError;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(delays, std::vector<std::chrono::milliseconds>{3000ms});
    }
    h.server.queue().post([&] { pending(); });
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running && !p.lastError; }));
    EXPECT_EQ(h.server.port(), asked + 3);
    EXPECT_EQ(h.current().portTaken, std::optional<std::uint16_t>(asked));

    std::lock_guard lock(h.advertiser.mutex);
    ASSERT_EQ(h.advertiser.published.size(), 1u);
    const auto& s = h.advertiser.published.back();
    EXPECT_EQ(s.port, asked + 3);
    EXPECT_EQ(s.type, "_kestrovane._tcp");
    EXPECT_EQ(s.instanceName, "書斎");
    using Txt = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(s.txt, (Txt{{"v", "1"}, {"id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}}));
}

// The asked port and all nine after it are held: the system chooses, and DNS-SD tells phones.
TEST(Server, WhenEveryPortOfTheListIsTakenTheSystemChooses) {
    asio::io_context io;
    std::uint16_t asked = 0;
    const auto taken = takeFreeRun(io, 1 + Server::kFallbackPorts, asked);
    ASSERT_EQ(taken.size(), 1u + Server::kFallbackPorts) << "no ten free ports in a row on loopback";

    Harness h({asked, true, "127.0.0.1"});
    std::mutex m;
    std::function<void()> pending;
    h.server.setRetryScheduler([&](std::chrono::milliseconds, std::function<void()> task) {
        std::lock_guard lock(m);
        pending = std::move(task);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.lastError.has_value(); }));
    h.server.queue().post([&] { pending(); });
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running && !p.lastError; }));
    const std::uint16_t bound = h.server.port();
    EXPECT_NE(bound, 0);
    EXPECT_TRUE(bound < asked || bound > asked + Server::kFallbackPorts) << bound;
    EXPECT_EQ(h.current().portTaken, std::optional<std::uint16_t>(asked));
    std::lock_guard lock(h.advertiser.mutex);
    ASSERT_FALSE(h.advertiser.published.empty());
    EXPECT_EQ(h.advertiser.published.back().port, bound);
}

TEST(Server, OtherFailuresRetryOnTheSamePortChoice) {
    // An address this machine does not have: binding fails for a reason other than the port.
    Harness h({Server::kDefaultPort, true, "192.0.2.1"});
    std::mutex m;
    int retries = 0;
    std::function<void()> pending;
    h.server.setRetryScheduler([&](std::chrono::milliseconds, std::function<void()> task) {
        std::lock_guard lock(m);
        ++retries;
        pending = std::move(task);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.lastError.has_value(); }));
    std::string first = *h.current().lastError;
    h.server.queue().sync([&] { pending(); });
    h.server.queue().sync([] {});
    h.main.sync([] {});  // the second failure's publish, posted by the retry, has landed
    const auto again = h.current();
    std::lock_guard lock(m);
    EXPECT_EQ(retries, 2);
    EXPECT_FALSE(again.running);
    EXPECT_EQ(again.lastError, first);
}

TEST(Server, RestartReplacesTheListener) {
    Harness h;
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    const auto before = h.server.port();
    h.server.restart();
    h.server.queue().sync([] {});
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client c(h.server.port());
    c.sendText(R"({"type":"x"})");
    EXPECT_EQ(nlohmann::json::parse(c.read())["type"], "error");
    (void)before;
    std::lock_guard lock(h.advertiser.mutex);
    EXPECT_EQ(h.advertiser.published.size(), 2u);
    EXPECT_TRUE(h.advertiser.live);
}

TEST(Server, APeerThatNeverReadsIsNotReadEitherAndIsClosed) {
    Harness h;
    SendLimits limits;
    limits.stallSeconds = 0.5;
    h.server.setSendLimits(limits);
    // Every request is answered with an error that echoes its long id, as the dispatcher does.
    h.server.setHandler([&](const Envelope& e, const ConnectionPtr& conn, const Server::SessionPtr&) {
        h.server.fail(ErrorText::kPairAgain, e.id, conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    // As long as a stranger may send: every answer is that large too.
    const std::string request =
        R"({"type":"req","id":")" + std::string(Connection::kStrangerMessageBytes - 40, 'i') + R"("})";
    {
        Client greedy(h.server.port());
        // Without reading anything back. Once the helper stops reading, the kernel's buffers fill
        // and the sends stop being taken; before that it would queue every answer.
        int sent = 0;
        while (sent < 5000 && greedy.trySend(request)) ++sent;
        EXPECT_LT(sent, 5000) << "the helper kept reading a peer that reads nothing";
        ASSERT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 0; }))
            << "a peer that stays above the cap is closed";
    }
    std::size_t peak = 0;
    std::size_t queued = 1;
    h.server.queue().sync([&] {
        peak = h.server.queuedPeak();
        queued = h.server.queuedBytes();
    });
    EXPECT_LE(peak, SendLimits::kPerConnection + 2 * request.size());
    EXPECT_EQ(queued, 0u);

    // A reader is served as before.
    Client reader(h.server.port());
    reader.sendText(R"({"type":"req","id":"7"})");
    EXPECT_EQ(nlohmann::json::parse(reader.read())["id"], "7");
}

// Waits (bounded) until `pred` holds on the server queue.
bool waitOnServerQueue(Harness& h, const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
        bool met = false;
        h.server.queue().sync([&] { met = pred(); });
        if (met) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Server, AStrangerOverTheBudgetIsNotReadUntilItsTurn) {
    std::map<std::uint64_t, int> handled;  // server queue
    Harness h;
    // Nothing refills: whoever overdraws the two of the burst waits for good.
    h.server.setStrangerBudget(StrangerBudget(0, 2));
    h.server.setHandler([&](const Envelope&, const ConnectionPtr& conn, const Server::SessionPtr&) {
        ++handled[conn->id()];
        h.server.send(Envelope("fine"), conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client first(h.server.port());
    for (int i = 0; i < 10; ++i) first.sendText(R"({"type":"hello"})");
    // Two of the burst and one taken on credit are answered, then it waits.
    for (int i = 0; i < 3; ++i) EXPECT_NE(first.read().find("fine"), std::string::npos) << i;
    ASSERT_TRUE(waitOnServerQueue(h, [&] { return h.server.strangersWaiting() == 1; }));
    // Another stranger's message is taken (an answer is never withheld), and it waits in line too.
    Client second(h.server.port());
    second.sendText(R"({"type":"hello"})");
    second.sendText(R"({"type":"hello"})");
    EXPECT_NE(second.read().find("fine"), std::string::npos);
    ASSERT_TRUE(waitOnServerQueue(h, [&] { return h.server.strangersWaiting() == 2; }));
    h.server.queue().sync([&] {
        std::vector<int> counts;
        for (const auto& [id, n] : handled) counts.push_back(n);
        EXPECT_EQ(counts, (std::vector<int>{3, 1})) << "a waiting stranger was read";
    });
}

TEST(Server, AStrangersMessageIsCappedFarBelowAPhones) {
    Harness h;
    h.server.setHandler([&](const Envelope&, const ConnectionPtr& conn, const Server::SessionPtr&) {
        h.server.send(Envelope("fine"), conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    const auto padded = [](std::size_t size) {
        const std::string head = R"({"type":"x","pad":")";
        return head + std::string(size - head.size() - 2, 'p') + R"("})";
    };
    Client fits(h.server.port());
    fits.sendText(padded(Connection::kStrangerMessageBytes));
    EXPECT_NE(fits.read().find("fine"), std::string::npos);
    Client over(h.server.port());
    over.sendTextUnlessClosed(padded(Connection::kStrangerMessageBytes + 1));
    EXPECT_TRUE(over.readFails());
    fits.sendText(padded(100));
    EXPECT_NE(fits.read().find("fine"), std::string::npos);
}

TEST(Server, CapsMakeRoomByClosingTheLongestIdleConnection) {
    Harness h;
    h.server.setConnectionLimits(ConnectionLimits{2, 2});
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    const auto alive = [](Client& c) {
        c.sendText(R"({"type":"x"})");
        return nlohmann::json::parse(c.read())["type"] == "error";
    };
    Client a(h.server.port(), "127.0.0.1");
    Client b(h.server.port(), "127.0.0.1");
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 2; }));
    EXPECT_TRUE(alive(a));  // b is now the one idle longest

    // A third from the same address: b makes room.
    Client c(h.server.port(), "127.0.0.1");
    EXPECT_TRUE(alive(c));
    EXPECT_TRUE(b.readFails());
    EXPECT_TRUE(alive(a));

    // Another address, with the whole full (a and c): a, idle longer than c, makes room.
    EXPECT_TRUE(alive(c));
    Client d(h.server.port(), "127.0.0.2");
    EXPECT_TRUE(alive(d));
    EXPECT_TRUE(a.readFails());
    EXPECT_TRUE(alive(c));
    EXPECT_TRUE(h.waitFor([](const auto& p) { return p.connectedCount == 2; }));
}

TEST(Server, WorkThatThrowsEndsOnlyItsRequest) {
    Harness h;
    h.server.setHandler([&](const Envelope& e, const ConnectionPtr& conn, const Server::SessionPtr&) {
        if (e.type != "fine") throw std::runtime_error("random generator failed");
        h.server.send(Envelope("fine"), conn);
    });
    h.server.start();
    ASSERT_TRUE(h.waitFor([](const auto& p) { return p.running; }));
    Client c(h.server.port());
    c.sendText(R"({"type":"req","id":"r-1"})");
    EXPECT_EQ(nlohmann::json::parse(c.read()),
              (nlohmann::json{{"type", "error"}, {"message", ErrorText::kCouldNotServe}, {"id", "r-1"}}));
    c.sendText(R"({"type":"pairRequest","id":"p-1"})");
    EXPECT_EQ(nlohmann::json::parse(c.read()),
              (nlohmann::json{{"type", "error"}, {"message", ErrorText::kCouldNotServe}}));
    c.sendText(R"({"type":"fine"})");
    EXPECT_EQ(nlohmann::json::parse(c.read())["type"], "fine");
}

}  // namespace
}  // namespace kestrovane
