#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// Who may be answered on the listener's port at all, decided from the request head alone. Pure: a
// head and the names this computer answers to in, a verdict out.
//
// Two attacks from a web page are closed here. A page of another site may open a WebSocket to the
// helper (browsers allow that across origins and only say where the page came from, in Origin), so
// an upgrade that carries Origin must come from the helper's own page. And a site may point a name
// of its own at this computer (DNS rebinding), which makes the helper's page and socket its own
// origin; so the page and the socket answer only a Host that names this computer. Native apps send
// no Origin and reach the computer by an address, so nothing changes for them.
namespace RequestGate {

enum class Verdict {
    Page,         // the page's HTTP, answered by HttpPage
    WebSocket,    // goes to the WebSocket layer as it came
    Malformed,    // 400: a head nobody could judge (the page's parser refuses it, or an upgrade's
                  // Host is given twice or on a folded line)
    Misdirected,  // 421: the Host does not name this computer, or there is no Host where one is needed
    Forbidden,    // 403: an upgrade from a page of another origin, or an opaque ("null") one
};

// A request's Host, or the host and port of an origin: the host in lower case without a trailing
// dot (an IPv6 address keeps its brackets), and the port, 80 when none is written.
struct Authority {
    std::string host;
    std::uint16_t port = 80;

    friend bool operator==(const Authority&, const Authority&) = default;
};

// "name", "name:port", "1.2.3.4:port", "[v6]:port". Absent for anything else (user info, a path,
// a port out of range, characters no host name has).
std::optional<Authority> parseAuthority(std::string_view text);

// The names besides IP literals that name this computer: "localhost", the host name and its first
// label, "<first label>.local", and the name the DNS-SD responder answers to for it (which may
// carry a suffix after a collision, "desk-2.local"). Lower case, without trailing dots, no
// duplicates; empty inputs add nothing.
std::vector<std::string> ownNames(std::string_view hostName, std::string_view advertisedName);

// An IP literal (any: an address is not a name someone else can point here), or one of `ownNames`.
bool namesThisComputer(const Authority& host, const std::vector<std::string>& ownNames);

// Whether `origin` (an Origin field's value) is the page the helper serves at `host`: "http://"
// and the same host and port.
bool isOwnOrigin(std::string_view origin, const Authority& host);

// The verdict on one complete request head (up to and including its empty line).
Verdict judge(std::string_view head, const std::vector<std::string>& ownNames);

// The status a refusing verdict is answered with (400, 421, 403); 0 for Page and WebSocket.
int status(Verdict verdict);

}  // namespace RequestGate

}  // namespace kestrovane
