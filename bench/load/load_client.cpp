/*
 * Drives simulated phones over WebSocket connections from the calling thread: handlers run only
 * while runUntil turns the shared io_context, so no locks are needed. connect opens the sockets
 * and starts a read loop per phone, pair then gives a phone the key that roundTrips and throughput
 * require, and close ends the connections. Each incoming message goes to the phone's onMessage if
 * one is set, otherwise to its inbox, which is what pairing reads from. Failures inside handlers
 * are stored in the phone's error text and turned into exceptions by runUntil.
 */
#include "load/load_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <ctime>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "pairing/pair_crypto.h"
#include "pairing/pair_store.h"
#include "protocol/wire.h"

namespace kestrovane::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Sent as the body string of each signed request. The signature covers these exact bytes.
constexpr std::string_view kStateBody = R"({"op":"state"})";

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Asynchronous handlers keep references to a Phone, so it must stay at one address. The fleet
// therefore holds phones through unique_ptr, and growing its vector does not move them.
struct Phone {
    explicit Phone(asio::io_context& io, std::size_t number_) : ws(io), number(number_) {}

    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::size_t number;
    bool open = false;
    // Set when the read loop ends, after a normal close as well as after a failure. Only a failure
    // also fills error.
    bool closed = false;
    std::string error;

    std::string deviceId;
    // Empty until pair has derived it; roundTrips and throughput take an empty key to mean the
    // phone is not paired.
    Bytes key;
    std::string macId;

    // The front element is the buffer of the write in progress and may be removed only when that
    // write completes. Appending to a deque leaves the front element where it is.
    std::deque<std::string> outbox;
    bool writing = false;
    bool pingInFlight = false;
    // Raised by the control callback, which runs only as part of a read, so pongs are counted only
    // while the read loop is alive.
    std::uint64_t pongs = 0;

    // Messages not taken by a handler, for the step-by-step exchanges of pairing.
    std::deque<std::string> inbox;
    std::function<void(const std::string&)> onMessage;

    // Signed requests in flight: id -> time sent.
    std::unordered_map<std::string, Clock::time_point> pending;
    // Raised before use, so the first request id ends in "-1". It never goes back, which keeps ids
    // distinct within one phone.
    std::uint64_t sequence = 0;
};

void fatal(const Phone& p, const std::string& what) {
    throw std::runtime_error("phone " + std::to_string(p.number) + ": " + what);
}

}  // namespace

// Members are destroyed in reverse order, so the phones and their sockets go before the io_context
// they were built on.
struct PhoneFleet::Impl {
    Impl(std::string host_, std::uint16_t port_) : host(std::move(host_)), port(port_) {}

    asio::io_context io;
    std::string host;
    std::uint16_t port;
    std::vector<std::unique_ptr<Phone>> phones;

    // Runs handlers until `done` holds; throws at the deadline or when a phone in `watch` broke.
    template <typename Done>
    void runUntil(Done done, Deadline deadline, const char* what, const std::vector<Phone*>& watch = {}) {
        // The condition is tested first, so a result that is already there counts even after the
        // deadline. Each pass runs at most one handler, so the condition and the errors are looked
        // at again after every event. The text in what completes "deadline passed while ...".
        while (!done()) {
            for (Phone* p : watch) {
                if (!p->error.empty()) fatal(*p, std::string(what) + ": " + p->error);
            }
            if (Clock::now() >= deadline) throw std::runtime_error(std::string("deadline passed while ") + what);
            // An io_context that ran out of work stays stopped, and run_one_until would return at
            // once without running handlers added since then.
            if (io.stopped()) io.restart();
            io.run_one_until(deadline);
        }
    }

    // Keeps one read outstanding per phone by starting the next from the handler of the last. A
    // message is fully handled before the next read begins, so order is kept.
    void read(Phone& p) {
        p.ws.async_read(p.buffer, [this, &p](beast::error_code ec, std::size_t) {
            if (ec) {
                p.open = false;
                if (ec != websocket::error::closed) p.error = "receive: " + ec.message();
                p.closed = true;
                return;
            }
            std::string message = beast::buffers_to_string(p.buffer.data());
            // Without this the next message would be appended to the old bytes. The text was
            // copied out just above.
            p.buffer.consume(p.buffer.size());
            if (p.onMessage) {
                p.onMessage(message);
            } else {
                p.inbox.push_back(std::move(message));
            }
            read(p);
        });
    }

    // A WebSocket stream allows one write at a time, so text is queued and a write starts only
    // when none is running; writeNext then carries on until the queue is empty.
    void send(Phone& p, std::string text) {
        p.outbox.push_back(std::move(text));
        if (!p.writing) writeNext(p);
    }

    void writeNext(Phone& p) {
        if (p.outbox.empty()) {
            p.writing = false;
            return;
        }
        p.writing = true;
        p.ws.text(true);
        p.ws.async_write(asio::buffer(p.outbox.front()), [this, &p](beast::error_code ec, std::size_t) {
            if (ec) {
                p.error = "send: " + ec.message();
                p.writing = false;
                return;
            }
            p.outbox.pop_front();
            writeNext(p);
        });
    }

    std::string signedState(Phone& p, std::string& id) {
        Envelope e("req");
        e.deviceId = p.deviceId;
        // The id comes back to the caller, which files the send time under it so that settle can
        // match the answer.
        id = p.deviceId + "-" + std::to_string(++p.sequence);
        e.id = id;
        e.ts = static_cast<std::int64_t>(std::time(nullptr));
        e.nonce = PairCrypto::nonce();
        e.body = std::string(kStateBody);
        // The signature covers device id, id, time, nonce and body in this order, with the time as
        // decimal text. Changing a field after this line would make the signature invalid.
        e.mac = PairCrypto::sign(p.key, {*e.deviceId, *e.id, std::to_string(*e.ts), *e.nonce, *e.body});
        return encode(e);
    }

    // Checks one answer to a signed request and takes it off the phone's list; the round trip in
    // microseconds, or absent when the answer is wrong in any way.
    std::optional<double> settle(Phone& p, const std::string& message, Clock::time_point now) {
        const auto e = decodeEnvelope(message);
        if (!e || e->type != "res" || !e->id || !e->body) return std::nullopt;
        const auto it = p.pending.find(*e->id);
        if (it == p.pending.end()) return std::nullopt;
        const auto sent = it->second;
        // Removed before the signature is checked, so each id is settled at most once and a second
        // answer to it counts as wrong.
        p.pending.erase(it);
        if (!PairCrypto::verify(p.key, {"res", *e->id, *e->body}, e->mac)) return std::nullopt;
        // The body is compact JSON with sorted keys; a successful reply has no message.
        if (e->body->find(R"("ok":true)") == std::string::npos) return std::nullopt;
        return micros(now - sent);
    }
};

PhoneFleet::PhoneFleet(std::string host, std::uint16_t port) : impl_(std::make_unique<Impl>(std::move(host), port)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
PhoneFleet::~PhoneFleet() = default;

std::size_t PhoneFleet::size() const {
    return impl_->phones.size();
}

void PhoneFleet::connect(std::size_t count, Deadline deadline) {
    Impl& m = *impl_;
    const tcp::endpoint endpoint(asio::ip::make_address(m.host), m.port);
    std::vector<Phone*> fresh;
    for (std::size_t i = 0; i < count; ++i) {
        // The size is read before the new phone is added, so a phone's number equals its index in
        // the fleet.
        m.phones.push_back(std::make_unique<Phone>(m.io, m.phones.size()));
        Phone& p = *m.phones.back();
        fresh.push_back(&p);
        // Accepts messages of up to 4 MiB (4 << 20 is 4194304 bytes).
        p.ws.read_message_max(4 << 20);
        p.ws.control_callback([&p](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++p.pongs;
        });
        p.ws.next_layer().async_connect(endpoint, [&m, &p](beast::error_code ec) {
            if (ec) {
                p.error = "connect: " + ec.message();
                return;
            }
            // Turns off Nagle's algorithm, which could hold back small messages and distort the
            // round trips.
            p.ws.next_layer().set_option(tcp::no_delay(true));
            p.ws.async_handshake(m.host + ":" + std::to_string(m.port), "/", [&m, &p](beast::error_code hec) {
                if (hec) {
                    p.error = "handshake: " + hec.message();
                    return;
                }
                // Reading may begin only after the handshake. connect waits for this flag on the
                // new phones only.
                p.open = true;
                m.read(p);
            });
        });
    }
    m.runUntil([&] { return std::all_of(fresh.begin(), fresh.end(), [](Phone* p) { return p->open; }); }, deadline,
               "connecting", fresh);
}

// Needs onMessage to be empty, because both answers are taken from the inbox. approve runs between
// them on this same thread, so no handler runs until it returns.
void PhoneFleet::pair(std::size_t index, const std::function<void(const std::string&)>& approve, Deadline deadline) {
    Impl& m = *impl_;
    Phone& p = *m.phones.at(index);
    const auto priv = PairCrypto::PrivateKey::generate();
    p.deviceId = "load-" + makeUuid();
    Envelope request("pairRequest");
    request.deviceId = p.deviceId;
    request.deviceName = "load phone " + std::to_string(p.number);
    request.pub = base64Encode(priv.publicKey());
    m.send(p, encode(request));

    auto next = [&](const char* what) {
        m.runUntil([&] { return !p.inbox.empty(); }, deadline, what, {&p});
        std::string text = std::move(p.inbox.front());
        p.inbox.pop_front();
        const auto e = decodeEnvelope(text);
        if (!e) fatal(p, std::string("undecodable answer while ") + what + ": " + text);
        return *e;
    };
    const Envelope challenge = next("waiting for the pairing challenge");
    if (challenge.type != "pairChallenge" || !challenge.pub || !challenge.macId) {
        fatal(p, "expected a pairChallenge, got " + encode(challenge));
    }
    const auto macPub = base64Decode(*challenge.pub);
    if (!macPub) fatal(p, "pairChallenge key is not base64");
    approve(PairCrypto::code(priv.publicKey(), *macPub));

    const Envelope result = next("waiting for the pairing result");
    if (result.type != "pairResult" || result.ok != true) fatal(p, "pairing refused: " + encode(result));
    p.macId = *challenge.macId;
    // Both sides must mix in the same two ids for the keys to match. The signed pairResult proves
    // that they do, which is why it is verified with the new key.
    p.key = PairCrypto::deriveKey(priv, *macPub, p.deviceId, p.macId);
    if (!PairCrypto::verify(p.key, {"pairResult", p.deviceId, p.macId}, result.mac)) {
        fatal(p, "pairResult signature does not verify");
    }
}

RoundTrips PhoneFleet::roundTrips(std::size_t index, std::size_t rounds, Deadline deadline) {
    Impl& m = *impl_;
    Phone& p = *m.phones.at(index);
    if (p.key.empty()) fatal(p, "not paired");
    RoundTrips out;
    out.signedState.reserve(rounds);
    out.ping.reserve(rounds);
    out.unknownType.reserve(rounds);
    std::optional<double> answer;
    bool wrong = false;
    // Stays in place for all rounds and reports through answer and wrong, which oneState waits on.
    // The clock is read before settle runs, so decoding and verifying here are not part of the
    // measured time.
    p.onMessage = [&](const std::string& message) {
        const auto rtt = m.settle(p, message, Clock::now());
        if (rtt) {
            answer = rtt;
        } else {
            wrong = true;
        }
    };

    auto oneState = [&] {
        // A value left from the previous round would end the wait below at once.
        answer.reset();
        std::string id;
        std::string text = m.signedState(p, id);
        // The clock is read after signing, so the round trip leaves out the phone's own signing
        // work.
        p.pending.emplace(id, Clock::now());
        m.send(p, std::move(text));
        m.runUntil([&] { return answer.has_value() || wrong; }, deadline, "waiting for a signed answer", {&p});
        if (wrong) fatal(p, "a signed request got a wrong answer");
        out.signedState.push_back(*answer);
    };
    auto onePing = [&] {
        // Any later count means the pong arrived. This holds because one ping is sent at a time.
        const std::uint64_t before = p.pongs;
        const auto sent = Clock::now();
        p.ws.async_ping({}, [&p](beast::error_code ec) {
            if (ec) p.error = "ping: " + ec.message();
        });
        m.runUntil([&] { return p.pongs > before; }, deadline, "waiting for a pong", {&p});
        out.ping.push_back(micros(Clock::now() - sent));
    };
    auto oneUnknown = [&] {
        // The reply to an unknown type is unsigned, and settle would call it wrong. The signed
        // handler is set aside and put back once the reply is in.
        auto signedHandler = std::move(p.onMessage);
        bool answered = false;
        bool other = false;
        p.onMessage = [&](const std::string& message) {
            if (message.find("\"error\"") != std::string::npos) {
                answered = true;
            } else {
                other = true;
            }
        };
        const auto sent = Clock::now();
        m.send(p, R"({"type":"benchUnknown"})");
        m.runUntil([&] { return answered || other; }, deadline, "waiting for the unknown-type answer", {&p});
        if (other) fatal(p, "an unknown-type envelope got something other than an error");
        out.unknownType.push_back(micros(Clock::now() - sent));
        p.onMessage = std::move(signedHandler);
    };
    // Rotate which goes first so that none always follows another's wake-up.
    for (std::size_t r = 0; r < rounds; ++r) {
        switch (r % 3) {
            case 0:
                oneState();
                onePing();
                oneUnknown();
                break;
            case 1:
                onePing();
                oneUnknown();
                oneState();
                break;
            default:
                oneUnknown();
                oneState();
                onePing();
                break;
        }
    }
    // The handler refers to local variables of this method and must not outlive it.
    p.onMessage = nullptr;
    return out;
}

Throughput PhoneFleet::throughput(std::size_t phones, std::size_t window, std::uint64_t total, Deadline deadline) {
    Impl& m = *impl_;
    // Zero phones would divide by zero in the quota below.
    if (phones == 0 || phones > m.phones.size()) throw std::runtime_error("not that many phones");
    Throughput result;
    result.phones = phones;
    result.window = window;
    // Spreads the remainder over the first phones: 20000 requests on 3 phones give 6667, 6667 and
    // 6666, which add up to the total again.
    std::vector<std::uint64_t> quota(phones, total / phones);
    for (std::size_t i = 0; i < total % phones; ++i) ++quota[i];
    std::vector<std::uint64_t> sent(phones, 0);
    std::vector<Phone*> used;

    auto sendOne = [&](std::size_t i) {
        Phone& p = *m.phones[i];
        std::string id;
        std::string text = m.signedState(p, id);
        p.pending.emplace(id, Clock::now());
        ++sent[i];
        m.send(p, std::move(text));
    };
    const auto start = Clock::now();
    for (std::size_t i = 0; i < phones; ++i) {
        Phone& p = *m.phones[i];
        if (p.key.empty()) fatal(p, "not paired");
        used.push_back(&p);
        // Each answer, right or wrong, releases the next request, which keeps the window full
        // until the quota is used up. The index is captured by value because the loop variable
        // changes.
        p.onMessage = [&, i](const std::string& message) {
            Phone& self = *m.phones[i];
            if (m.settle(self, message, Clock::now())) {
                ++result.answered;
            } else {
                ++result.wrong;
            }
            if (sent[i] < quota[i]) sendOne(i);
        };
        // Fills the first window. The clock already runs, so signing these requests counts towards
        // the seconds.
        for (std::size_t w = 0; w < window && sent[i] < quota[i]; ++w) sendOne(i);
    }
    try {
        // A stored error on one of these phones makes runUntil throw as well, and so ends the
        // measurement the same way as the deadline.
        m.runUntil([&] { return result.answered + result.wrong >= total; }, deadline, "measuring throughput", used);
    } catch (const std::runtime_error&) {
        // Out of time: report what was done, marked by the shortfall.
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The handlers refer to local variables here, and requests left unanswered must not stay on
    // the phones' lists for the next run.
    for (Phone* p : used) {
        p->onMessage = nullptr;
        p->pending.clear();
    }
    return result;
}

void PhoneFleet::close(Deadline deadline) {
    Impl& m = *impl_;
    for (auto& phone : m.phones) {
        Phone& p = *phone;
        if (!p.open) continue;
        p.ws.async_close(websocket::close_code::normal, [&p](beast::error_code) { p.open = false; });
    }
    try {
        // Waits for the read loops to end, not for the close handlers. No phones are passed to
        // watch, so one broken connection does not cut short the closing of the others.
        m.runUntil(
            [&] {
                return std::all_of(m.phones.begin(), m.phones.end(),
                                   [](const auto& p) { return p->closed || !p->error.empty(); });
            },
            deadline, "closing");
    } catch (const std::runtime_error&) {
        // Whatever did not close in time is dropped with the sockets.
    }
}

// Takes its own copy to sort, so the caller keeps the measured order. With 4 samples, p = 50 gives
// rank 2 and index 1. p = 0 gives rank 0, which the clamp lifts to 1, the smallest sample.
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(samples.size()))) - 1;
    return samples[index];
}

}  // namespace kestrovane::load
