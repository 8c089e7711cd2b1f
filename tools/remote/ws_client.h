#pragma once

// A WebSocket client connection with a deadline on every step. Boost.Beast stays inside ws_client.cpp.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "remote_args.h"

namespace kestrovane::remote {

// Cannot connect, the connection closed or failed, or nothing arrived before the deadline. what() names
// the step and the reason; the caller adds the URL.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WsClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Resolves, connects and performs the WebSocket handshake. Throws NetworkError.
    void connect(const WsUrl& url, Deadline deadline);
    // Sends one text message. Throws NetworkError.
    void send(const std::string& text, Deadline deadline);
    // The next text message. Throws NetworkError on close, failure or the deadline.
    std::string receive(Deadline deadline);
    // A polite close, bounded by a short wait; never throws.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovane::remote
