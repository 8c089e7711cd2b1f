#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/language.h"
#include "platform/serial_queue.h"
#include "server/approval_gate.h"
#include "server/server.h"

namespace kestrovane {

// Pairing approval without a window: each pending pair is printed as one line that begins with its
// code, then the address it came from and the answers, and ends with the phone's name (cut short,
// so a name can neither push the code off the line nor make a second prompt of its own). A line
// read from the input decides it: "y" or "yes" approves, "b" refuses and blocks the address for an
// hour, anything else refuses. End of input leaves the pair pending. The input need not be a
// terminal.
//
// A refusal counts at once (see ApprovalGate). An approval decides only the request whose line was
// printed last, and only when that request has stood there unchanged for a second before the answer
// was read: one read sooner, or after another request replaced it, decides nothing, and the request
// is printed again. A line read while nothing waits is dropped, never kept for the next request. A
// request replaced or withdrawn (its phone closed the connection) is reported on a line of its own.
//
// The lines are in Japanese under a Japanese locale and in English under any other; the request
// line's 「…」が接続を求めています is the pair window's own text, kept exactly.
class HeadlessApprover {
public:
    HeadlessApprover(Server& server, SerialQueue& mainQueue, const Clock& clock = SteadyClock::instance(),
                     Language language = languageFromEnvironment());

    // Prints the current pending pair if it is not the one on screen; main queue (it is the
    // server's window hook).
    void show();
    // Follows the server's pending pair (the server's observer); main queue.
    void pendingChanged();
    // Applies one answer line, read at `readAt` on the clock, to the request on screen; main queue.
    void answer(const std::string& line, double readAt);
    // Reads answer lines from `in` on a thread of its own until end of input.
    void readFrom(std::istream& in);

    // How many characters of a phone's name the prompt shows: with the code and the answers before
    // it, even a name of wide characters ends before an 80-column line does, so nothing it holds
    // can begin a line of its own.
    static constexpr std::size_t kNameCharacters = 24;

    // Unclear: an empty line (a stray Enter) or a word that is none of the answers; it decides
    // nothing and the question is asked again.
    enum class Answer { Approve, Refuse, RefuseAndBlock, Unclear };
    static std::string promptLine(const Server::PendingPair& pending, Language language);
    static Answer meaning(const std::string& line);

private:
    Server& server_;
    SerialQueue& mainQueue_;
    const Clock& clock_;
    Language language_;
    ApprovalGate gate_;
    std::string nameOnScreen_;
    // The request this approver decided last, so its disappearance is not reported as withdrawn.
    std::optional<std::string> decided_;
    // The last muting the server reported (its own line says so); a request it withdrew is not
    // reported as one whose phone left.
    std::uint64_t mutedSerial_ = 0;
};

}  // namespace kestrovane
