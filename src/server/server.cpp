#include "server/server.h"
#include "protocol/error_texts.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "advertise/service_advertiser.h"
#include "platform/computer_name.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "server/request_gate.h"

namespace kestrovane {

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
        if (pairing_) pairing_->stop();
        for (auto& [id, c] : conns) c->close();
        conns_.clear();
        paused_.clear();
    });
    queue_.stop();
    queue_.join();
}

void Server::attach(Context context) {
    ServerFront& front = *this;
    commands_ = std::make_unique<CommandRunner>(CommandRunner::Dependencies{
        context.store, context.displays, context.controls, computerName_, context.appVersion, queue_, mainQueue_,
        context.scenes, context.scheduleBook, context.schedulesChanged, &context.clock});
    pairing_ = std::make_unique<PairingHandshake>(
        front, queue_, mainQueue_, status_,
        PairingHandshake::Context{context.store, context.clock, computerName_, std::move(context.showPairWindow),
                                  context.pairingClock});
    dispatcher_ =
        std::make_unique<Dispatcher>(front, queue_, *commands_, *pairing_, context.store, context.clock, computerName_);
    pushes_ = std::make_unique<StatePushes>(StatePushes::Dependencies{
        [this](std::chrono::milliseconds delay, std::function<void()> work) {
            queue_.postAfter(delay, std::move(work));
        },
        [this](std::function<void(std::string)> done) {
            Command state;
            state.op = "state";
            commands_->answer(state, {}, std::move(done));
        },
        [&store = context.store](const std::string& deviceId) {
            const auto found = store.lookupKey(deviceId);
            return found.key.has_value() || found.loading;
        },
        [this](std::uint64_t id) -> std::optional<std::size_t> {
            const auto it = conns_.find(id);
            if (it == conns_.end()) return std::nullopt;
            return it->second->queued();
        },
        [this](std::uint64_t id, const Envelope& envelope) {
            const auto it = conns_.find(id);
            if (it != conns_.end()) send(envelope, it->second);
        },
        [this](std::uint64_t id) { closeConnection(id); },
    });
}

void Server::handle(const Envelope& envelope, const ConnectionPtr& connection, const SessionPtr& session) {
    dispatcher_->handle(envelope, connection, session);
}

void Server::sessionEnded(const SessionPtr& session) {
    if (pairing_) {
        pairing_->connectionClosed(session);
    } else {
        session->closed();
    }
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
    listener->cancel();
    port_ = 0;
    if (advertiser_ != nullptr) advertiser_->withdraw();
    say("listener: cancelled");
    publishOnMain([](Published& p) { p.running = false; });
}

std::vector<std::uint16_t> Server::portChoices(std::uint16_t asked, bool fixedPort, bool askedWasTaken) {
    if (fixedPort) return {asked};
    std::vector<std::uint16_t> ports;
    // The port asked for was taken: the few after it first, so a phone that saved the address
    // finds the helper again more often than on a port the system picks anew each time.
    if (askedWasTaken) {
        const std::uint32_t last = std::min<std::uint32_t>(65535u, std::uint32_t{asked} + kFallbackPorts);
        for (std::uint32_t p = std::uint32_t{asked} + 1u; p <= last; ++p) {
            ports.push_back(static_cast<std::uint16_t>(p));
        }
    }
    ports.push_back(0);
    return ports;
}

void Server::startOnQueue() {
    // Listening on a second listener beside a running one would only fail; replace it instead.
    if (listener_) cancelListener();

    const bool askedWasTaken = options_.fixedPort && !fixedPort_;
    const auto ports = portChoices(options_.port, fixedPort_, askedWasTaken);
    std::shared_ptr<Listener> listener;
    Listener::Opened opened;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Listener::Events events;
        events.accepted = [this](AcceptedSocket socket) { adopt(std::move(socket)); };
        events.backingOff = [this](const std::string& reason) { acceptBackingOff(reason); };
        events.failed = [this](const std::string& description) { listenerFailed(description, false); };
        listener = std::make_shared<Listener>(queue_, std::move(events));
        opened = listener->open(options_.bindAddress, ports[i]);
        // Taken too: the next one on the list, the last failure counting as the listener's.
        if (!opened.addressInUse || i + 1 == ports.size()) break;
        say("listener: port " + std::to_string(ports[i]) + " is in use too");
    }
    if (opened.refused) {
        const std::string text = opened.error.value_or("");
        say("listener: failed(" + text + ")", Priority::error);
        publishOnMain([text](Published& p) { p.lastError = text; });
        return;
    }
    listener_ = listener;
    if (opened.error) {
        listenerFailed(*opened.error, opened.addressInUse);
        return;
    }

    const std::uint16_t bound = opened.port;
    port_ = bound;
    if (askedWasTaken) {
        say("listener: port " + std::to_string(options_.port) + " is in use by another program; listening on " +
            std::to_string(bound) + " instead");
    }
    say("listener: ready, port " + std::to_string(bound));
    if (advertiser_ != nullptr) {
        ServiceDescription service;
        service.instanceName = computerName_();
        service.type = std::string(Wire::serviceType);
        service.port = bound;
        service.txt = {{"v", std::to_string(Wire::version)}, {"id", macId_()}};
        advertiser_->publish(service);
    }
    const std::optional<std::uint16_t> taken =
        askedWasTaken ? std::optional<std::uint16_t>(options_.port) : std::nullopt;
    publishOnMain([taken](Published& p) {
        p.running = true;
        p.lastError.reset();
        p.portTaken = taken;
    });
    listener->accept();
}

void Server::listenerFailed(const std::string& description, bool addressInUse) {
    say("listener: failed(" + description + ")", Priority::error);
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    port_ = 0;
    if (advertiser_ != nullptr) advertiser_->withdraw();
    // Once the fixed port was found taken, every later listener tries the few ports after it, then
    // lets the system choose.
    if (addressInUse && fixedPort_) {
        fixedPort_ = false;
        say("listener: port " + std::to_string(options_.port) + " is in use by another program; in " +
                std::to_string(kRetryDelay.count() / 1000) + " seconds trying the next " +
                std::to_string(kFallbackPorts) + " ports, then one the system chooses",
            Priority::warning);
    }
    retry_(kRetryDelay, [this] { restartOnQueue(); });
    publishOnMain([description](Published& p) {
        p.running = false;
        p.lastError = description;
    });
}

double Server::steadyNow() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Server::acceptBackingOff(const std::string& reason) {
    const double now = steadyNow();
    if (now - lastAcceptFailureReport_ >= ConnectionRegistry::kReportEverySeconds) {
        lastAcceptFailureReport_ = now;
        say("connections: cannot accept (" + reason + "); trying again shortly");
    }
}

void Server::adopt(AcceptedSocket socket) {
    // The session goes with its connection, to the end: a message read just before a close still
    // reaches the handler with it.
    auto session = std::make_shared<PairingSession>(socket.peer);
    Connection::Events events;
    events.received = [this, session](const ConnectionPtr& connection, std::string_view data) {
        registry_.heard(connection->id(), steadyNow());
        received(connection, session, data);
        chargeStranger(connection);
    };
    events.pinged = [this](const ConnectionPtr& connection) { chargeStranger(connection); };
    events.closed = [this, session](std::uint64_t id) { removeConnection(id, session); };
    Connection::Options connectionOptions{options_.httpHeadTimeout, [this] { return ownNames(); }, options_.site};
    auto connection = Connection::create(queue_, *this, nextConnectionId_++, std::move(socket),
                                         std::move(connectionOptions), std::move(events));
    auto admission = registry_.admit(connection->id(), connection->peer(), steadyNow());
    for (const auto& line : admission.report) say(line);
    for (const auto id : admission.evict) closeConnection(id);
    conns_.emplace(connection->id(), connection);
    updateCount();
    connection->start();
    scheduleSweep();
}

std::vector<std::string> Server::ownNames() const {
    // Read afresh for each request head: the host name or the responder's name may change while
    // the helper runs, and a request head is rare next to what a connection does after it.
    return RequestGate::ownNames(hostName(), advertiser_ != nullptr ? advertiser_->hostName() : std::string());
}

void Server::closeConnection(std::uint64_t id) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ConnectionPtr connection = it->second;
    connection->close();
}

void Server::removeConnection(std::uint64_t id, const SessionPtr& session) {
    registry_.remove(id);
    if (pushes_) pushes_->forget(id);
    strangers_.forget(id);
    if (conns_.erase(id) > 0) updateCount();
    if (session) sessionEnded(session);
    sendDrained();
}

void Server::queuedChanged(std::ptrdiff_t change, std::size_t queued) {
    queuedTotal_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(queuedTotal_) + change);
    if (queued > queuedPeak_) queuedPeak_ = queued;
}

void Server::verified(const ConnectionPtr& connection, const std::optional<std::string>& deviceId) {
    noteVerified(connection);
    if (verifiedObserver_ && deviceId) verifiedObserver_(*deviceId);
}

void Server::signedWith(const ConnectionPtr& connection, const std::string& deviceId, const Bytes& key, bool watch) {
    if (!connection || !pushes_) return;
    if (watch) {
        pushes_->watch(connection->id(), deviceId, key);
    } else {
        pushes_->signedWith(connection->id(), deviceId, key);
    }
}

void Server::noteVerified(const ConnectionPtr& connection) {
    if (!connection) return;
    const bool wasStranger = registry_.isStranger(connection->id());
    registry_.verified(connection->id(), steadyNow());
    // Every signed request comes here: what a stranger becoming known needs is done once.
    if (!wasStranger) return;
    strangers_.forget(connection->id());
    connection->trust();
    connection->release();
}

void Server::chargeStranger(const ConnectionPtr& connection) {
    // Read after a close, or proved itself with this very message: nothing to pay.
    if (!registry_.isStranger(connection->id())) return;
    if (strangers_.spend(connection->id(), steadyNow())) return;
    connection->hold();
    scheduleStrangerTurns();
}

void Server::scheduleStrangerTurns() {
    if (strangerTurnScheduled_ || !strangers_.anyWaiting()) return;
    strangerTurnScheduled_ = true;
    const auto delay = std::chrono::milliseconds(static_cast<long>(StrangerBudget::kTickSeconds * 1000));
    queue_.postAfter(delay, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        strangerTurnScheduled_ = false;
        for (const auto id : strangers_.due(steadyNow())) {
            if (const auto it = conns_.find(id); it != conns_.end()) it->second->release();
        }
        scheduleStrangerTurns();
    });
}

void Server::pairingWaits(std::uint64_t connection, bool waiting) {
    registry_.pairing(connection, waiting);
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
        const auto overSince = c->overSince();
        if (overSince && now - *overSince >= sendLimits_.stallSeconds) {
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
        if (dispatcher_) {
            dispatcher_->handle(*envelope, connection, session);
        } else if (handler_) {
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
    // On the server queue (every answer and push is sent from there) the last long body's escape
    // is kept for the next.
    connection->send(queue_.isCurrent() ? writer_.encode(envelope) : encode(envelope));
}

void Server::fail(const std::string& message, const std::optional<std::string>& id, const ConnectionPtr& connection) {
    Envelope e("error");
    e.message = message;
    e.id = id;
    send(e, connection);
}

}  // namespace kestrovane
