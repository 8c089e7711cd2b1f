#pragma once

#include <functional>
#include <istream>
#include <string>

#include "platform/serial_queue.h"
#include "server/server.h"

namespace kestrovane {

// Pairing approval without a window: each pending pair is printed as one line with the phone's
// name and its code, and the next line read from the input decides it ("y" or "yes" approves,
// anything else refuses). End of input leaves the pair pending. The input need not be a terminal.
class HeadlessApprover {
public:
    HeadlessApprover(Server& server, SerialQueue& mainQueue);

    // Prints the current pending pair; main queue (it is the server's window hook).
    void show();
    // Applies one answer line to the current pending pair; main queue.
    void answer(const std::string& line);
    // Reads answer lines from `in` on a thread of its own until end of input.
    void readFrom(std::istream& in);

    static std::string promptLine(const Server::PendingPair& pending);
    static bool approves(const std::string& line);

private:
    Server& server_;
    SerialQueue& mainQueue_;
};

}  // namespace kestrovane
