#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ctl/ctl_service.h"
#include "platform/asio_queue.h"

namespace kestrovane {

// The local control channel: a Unix stream socket (mode 0600, in a folder of mode 0700 that
// belongs to this user) on a thread of its own. Each connection carries one request, a line of
// JSON, and gets one answer line back; a peer whose credentials (SO_PEERCRED) name another user
// is closed unanswered. Nothing of it is reachable from the network.
class CtlChannel {
public:
    // `service` runs on `queue` (the channel's own thread, which the caller owns and stops).
    CtlChannel(AsioQueue& queue, CtlService& service);
    ~CtlChannel();

    CtlChannel(const CtlChannel&) = delete;
    CtlChannel& operator=(const CtlChannel&) = delete;

    // Makes the folder private, takes over a socket file left by a helper that has gone, and
    // listens. False, after a line saying why, when there is no channel (another helper of this
    // user answers on it, or the folder cannot be made private). Any thread but the queue's.
    bool start(const std::filesystem::path& folder, const std::filesystem::path& socket);
    // Closes the socket and every open connection and removes the socket file. Any thread but the
    // queue's; the queue must still run.
    void stop();

    // A connection that has not sent its whole request after this long is closed.
    static constexpr int kRequestSeconds = 10;
    static constexpr std::size_t kMaxRequestBytes = 64 * 1024;
    static constexpr std::size_t kMaxConnections = 32;

private:
    struct State;
    AsioQueue& queue_;
    CtlService& service_;
    std::shared_ptr<State> state_;
};

}  // namespace kestrovane
