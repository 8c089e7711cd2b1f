#include "ctl/ctl_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "ctl/ctl_socket.h"
#include "platform/defaults.h"
#include "platform/log.h"

namespace kestrovane {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using nlohmann::json;

struct CtlChannel::State : std::enable_shared_from_this<CtlChannel::State> {
    State(AsioQueue& q, CtlService& s) : queue(q), service(s), acceptor(q.context()) {}

    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
        Local::socket socket;
        asio::steady_timer timer;
        asio::streambuf buffer{kMaxRequestBytes};
    };

    AsioQueue& queue;
    CtlService& service;
    Local::acceptor acceptor;
    std::filesystem::path socketPath;
    ino_t socketInode = 0;
    std::set<std::shared_ptr<Conn>> conns;
    bool stopped = false;

    void accept() {
        acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, Local::socket socket) {
            if (self->stopped || ec == asio::error::operation_aborted) return;
            if (!ec) self->adopt(std::move(socket));
            if (ec) {
                // Out of descriptors, most likely: take a breath rather than spin.
                self->queue.postAfter(std::chrono::milliseconds(100), [self] {
                    if (!self->stopped) self->accept();
                });
                return;
            }
            self->accept();
        });
    }

    void adopt(Local::socket socket) {
        // The folder's mode already keeps other users out; the peer's credentials are the check
        // that holds even for a process that can pass the folder (another user's root shell, or a
        // descriptor handed over).
        if (!ctl::peerAllowed(ctl::peerUid(socket.native_handle()), ::geteuid())) {
            say("ctl: a process of another user tried the control socket; closed", Priority::warning);
            return;
        }
        if (conns.size() >= kMaxConnections) return;
        auto conn = std::make_shared<Conn>(queue.context());
        conn->socket = std::move(socket);
        conns.insert(conn);
        conn->timer.expires_after(std::chrono::seconds(kRequestSeconds));
        conn->timer.async_wait([self = shared_from_this(), conn](const boost::system::error_code& ec) {
            if (!ec) self->close(conn);
        });
        asio::async_read_until(conn->socket, conn->buffer, '\n',
                               [self = shared_from_this(), conn](const boost::system::error_code& ec, std::size_t n) {
                                   self->received(conn, ec, n);
                               });
    }

    void received(const std::shared_ptr<Conn>& conn, const boost::system::error_code& ec, std::size_t n) {
        if (stopped || !conns.contains(conn)) return;
        if (ec) return close(conn);
        conn->timer.cancel();
        std::string line(asio::buffers_begin(conn->buffer.data()), asio::buffers_begin(conn->buffer.data()) + n);
        const json request = json::parse(line, nullptr, false);
        auto answer = [self = shared_from_this(), conn](json reply) { self->send(conn, reply); };
        if (request.is_discarded() || !request.is_object()) {
            return answer(CtlService::refusal("the request is not a JSON object"));
        }
        service.handle(request, std::move(answer));
    }

    void send(const std::shared_ptr<Conn>& conn, const json& reply) {
        if (stopped || !conns.contains(conn)) return;
        auto text = std::make_shared<std::string>(reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        asio::async_write(conn->socket, asio::buffer(*text),
                          [self = shared_from_this(), conn, text](const boost::system::error_code&, std::size_t) {
                              self->close(conn);
                          });
    }

    void close(const std::shared_ptr<Conn>& conn) {
        boost::system::error_code ignored;
        conn->timer.cancel();
        conn->socket.close(ignored);
        conns.erase(conn);
    }

    void shutdown() {
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& conn : std::set<std::shared_ptr<Conn>>(conns)) close(conn);
        // Only the file this helper made: a later helper may have taken the name over meanwhile.
        struct stat st {};
        if (!socketPath.empty() && ::lstat(socketPath.c_str(), &st) == 0 && st.st_ino == socketInode) {
            ::unlink(socketPath.c_str());
        }
    }
};

CtlChannel::CtlChannel(AsioQueue& queue, CtlService& service)
    : queue_(queue), service_(service), state_(std::make_shared<State>(queue, service)) {}

CtlChannel::~CtlChannel() {
    stop();
}

bool CtlChannel::start(const std::filesystem::path& folder, const std::filesystem::path& socket) {
    if (!ensurePrivateFolder(folder)) return false;
    if (const auto problem = ctl::checkFolder(folder)) {
        say("ctl: no control socket: " + folder.string() + " " + *problem, Priority::warning);
        return false;
    }
    bool ok = false;
    queue_.sync([&] {
        boost::system::error_code ec;
        struct stat st {};
        if (::lstat(socket.c_str(), &st) == 0) {
            // A helper of this user that still runs answers on it; one that has gone left the file.
            Local::socket probe(queue_.context());
            probe.connect(Local::endpoint(socket.string()), ec);
            if (!ec) {
                say("ctl: another helper of this user already answers on " + socket.string() +
                        "; this one has no control socket",
                    Priority::warning);
                return;
            }
            ::unlink(socket.c_str());
        }
        State& s = *state_;
        s.acceptor.open(Local(), ec);
        if (!ec) s.acceptor.bind(Local::endpoint(socket.string()), ec);
        if (!ec) {
            // The folder is 0700 already; the socket itself is narrowed too, so that moving it
            // (or a folder made wider later) does not open it.
            ::chmod(socket.c_str(), 0600);
            s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            say("ctl: no control socket at " + socket.string() + ": " + ec.message(), Priority::warning);
            boost::system::error_code ignored;
            s.acceptor.close(ignored);
            return;
        }
        if (::lstat(socket.c_str(), &st) == 0) s.socketInode = st.st_ino;
        s.socketPath = socket;
        s.accept();
        ok = true;
    });
    if (ok) say("ctl: listening on " + socket.string());
    return ok;
}

void CtlChannel::stop() {
    if (!state_) return;
    auto state = std::move(state_);
    if (queue_.isCurrent()) {
        state->shutdown();
        return;
    }
    queue_.sync([&] { state->shutdown(); });
}

}  // namespace kestrovane
