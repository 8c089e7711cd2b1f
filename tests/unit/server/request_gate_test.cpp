/*
 * Checks, table by table, the functions that decide from the head of an HTTP request whether the
 * server answers it. The tests go from the parts to the whole: the list of names the computer
 * answers to, the parsing of a host and port, the match of a parsed host against that list, the
 * comparison of an Origin with the Host, and last the verdict on a full head. The tables that need
 * a list of names share the constant `kNames`, which is itself built by `ownNames` and checked in
 * the first test. A wrong list can therefore fail the later tests too.
 */
#include "server/request_gate.h"

#include <gtest/gtest.h>

namespace kestrovane {
namespace {

using RequestGate::Authority;
using RequestGate::Verdict;

// A computer called "desk" whose responder had to rename it after a collision.
const std::vector<std::string> kNames = RequestGate::ownNames("Desk", "desk-2.local.");

// The vectors are compared whole, so the order counts as well as the content. "Desk" comes out in
// lower case, both alone and with ".local", and "desk-2.local." loses its final dot.
TEST(RequestGate, OwnNames) {
    EXPECT_EQ(kNames, (std::vector<std::string>{"localhost", "desk", "desk.local", "desk-2.local"}));
    // A fully qualified host name: the responder uses its first label.
    EXPECT_EQ(RequestGate::ownNames("desk.example.org", ""),
              (std::vector<std::string>{"localhost", "desk.example.org", "desk", "desk.local"}));
    // With no names to work from, only "localhost" is left: no empty entry and no bare ".local" is
    // added.
    EXPECT_EQ(RequestGate::ownNames("", ""), (std::vector<std::string>{"localhost"}));
}

// A successful parse gives one normal form, so hosts can later be compared as plain text: lower
// case, one final dot dropped, IPv6 shortened but still in its brackets.
TEST(RequestGate, ReadsHostAndPort) {
    struct Row {
        const char* text;
        std::optional<Authority> want;
    };
    // A missing or empty port becomes 80, so "desk" and "desk:" are alike. 65536 is one above the
    // highest port. "desk.." is refused because only a single final dot is tolerated, and an IPv6
    // address without brackets is refused too.
    const Row rows[] = {
        {"desk.local", Authority{"desk.local", 80}},
        {"Desk.Local.:49770", Authority{"desk.local", 49770}},
        {"192.168.1.20:49770", Authority{"192.168.1.20", 49770}},
        {"[::1]:49770", Authority{"[::1]", 49770}},
        {"[0:0::1]", Authority{"[::1]", 80}},
        {"[FE80::1]:1", Authority{"[fe80::1]", 1}},
        {"desk:", Authority{"desk", 80}},
        {"", std::nullopt},
        {":49770", std::nullopt},
        {"desk:65536", std::nullopt},
        {"desk:-1", std::nullopt},
        {"desk:80:80", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[desk]", std::nullopt},
        {"[fe80::1%eth0]", std::nullopt},
        {"user@desk", std::nullopt},
        {"desk/x", std::nullopt},
        {"desk..", std::nullopt},
        {".", std::nullopt},
        {"de sk", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RequestGate::parseAuthority(row.text), row.want) << row.text;
    }
}

// The port plays no part here: 49770, 8080 and no port at all are accepted alike. Names must match
// an entry of the list in full, so neither a known first label nor a known beginning is enough.
TEST(RequestGate, NamesThisComputer) {
    struct Row {
        const char* host;
        bool ours;
    };
    const Row rows[] = {
        {"127.0.0.1:49770", true},
        {"192.168.1.20", true},
        {"10.0.0.1:8080", true},  // any address: nobody else can make it point here
        {"[::1]:49770", true},
        {"[2001:db8::20]", true},
        {"localhost:49770", true},
        {"LOCALHOST", true},
        {"desk", true},
        {"desk.local:49770", true},
        {"desk.local.", true},
        {"desk-2.local", true},      // the responder's name after a collision
        {"evil.test:49770", false},  // DNS rebinding: a name someone else controls
        {"desk.evil.test", false},
        {"desk-3.local", false},
        {"localhost.evil.test", false},
        {"127.0.0.1.evil.test", false},
        {"1.2.3", false},
        {"0x7f000001", false},
    };
    for (const auto& row : rows) {
        const auto host = RequestGate::parseAuthority(row.host);
        // Every row must parse, including those expected to be false. This shows that "1.2.3" and
        // "0x7f000001" are turned down as unknown names and not as bad syntax, and it keeps the
        // dereference below from touching an empty optional.
        ASSERT_TRUE(host) << row.host;
        EXPECT_EQ(RequestGate::namesThisComputer(*host, kNames), row.ours) << row.host;
    }
}

TEST(RequestGate, OwnOriginIsHttpAndTheSameHostAndPort) {
    struct Row {
        const char* origin;
        const char* host;
        bool own;
    };
    const Row rows[] = {
        {"http://192.168.1.20:49770", "192.168.1.20:49770", true},
        {"HTTP://Desk.Local:49770", "desk.local:49770", true},
        {"http://desk.local", "desk.local:80", true},
        {"http://desk.local:80", "desk.local", true},
        {"http://[::1]:49770", "[0:0::1]:49770", true},
        {"http://192.168.1.20:49771", "192.168.1.20:49770", false},
        {"http://192.168.1.20", "192.168.1.20:49770", false},
        {"https://192.168.1.20:49770", "192.168.1.20:49770", false},
        {"http://desk:49770", "desk.local:49770", false},  // another name of the same computer is another origin
        {"http://evil.test:49770", "desk.local:49770", false},
        {"null", "desk.local:49770", false},
        {"http://192.168.1.20:49770/", "192.168.1.20:49770", false},
        {"http://user@192.168.1.20:49770", "192.168.1.20:49770", false},
        {"http://", "192.168.1.20:49770", false},
        {"", "192.168.1.20:49770", false},
    };
    for (const auto& row : rows) {
        const auto host = RequestGate::parseAuthority(row.host);
        ASSERT_TRUE(host) << row.host;
        EXPECT_EQ(RequestGate::isOwnOrigin(row.origin, *host), row.own) << row.origin << " at " << row.host;
    }
}

// Each field passed in must bring its own "\r\n", since the text is placed directly between the
// request line and the fixed fields. An empty string gives an upgrade with neither Host nor
// Origin.
std::string upgrade(const std::string& fields) {
    return "GET / HTTP/1.1\r\n" + fields +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

TEST(RequestGate, Verdicts) {
    struct Row {
        const char* why;
        // Held as a string, not a pointer like the other columns, because `upgrade` returns a
        // temporary that would be gone before the loop reads it.
        std::string head;
        Verdict verdict;
    };
    // The rows also fix which check wins. A foreign Host is Misdirected even when the Origin
    // matches it, so the host is judged before the origin. An empty Origin counts as present and
    // is Forbidden, unlike an absent one. Without a Host, an upgrade passes only if it has no
    // Origin either, whereas a plain HTTP/1.1 page request is Malformed.
    const Row rows[] = {
        // The page.
        {"page by address", "GET / HTTP/1.1\r\nHost: 192.168.1.20:49770\r\n\r\n", Verdict::Page},
        {"page by .local name", "GET / HTTP/1.1\r\nHost: desk.local:49770\r\n\r\n", Verdict::Page},
        {"page by IPv6 address", "GET / HTTP/1.1\r\nHost: [2001:db8::20]:49770\r\n\r\n", Verdict::Page},
        {"page for a rebound name", "GET / HTTP/1.1\r\nHost: evil.test:49770\r\n\r\n", Verdict::Misdirected},
        {"page without Host (HTTP/1.0)", "GET / HTTP/1.0\r\n\r\n", Verdict::Misdirected},
        {"page with HTTP/1.0 and Host", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", Verdict::Page},
        {"page with a Host no name has", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Verdict::Misdirected},
        {"page request the parser refuses", "GET / HTTP/1.1\r\n\r\n", Verdict::Malformed},
        {"not HTTP", "HELLO\r\n\r\n", Verdict::Malformed},
        // The socket.
        {"native app: no Origin", upgrade("Host: 192.168.1.20:49770\r\n"), Verdict::WebSocket},
        {"own page", upgrade("Host: 192.168.1.20:49770\r\nOrigin: http://192.168.1.20:49770\r\n"), Verdict::WebSocket},
        {"own page by name, fields in any case",
         upgrade("host: Desk.local:49770\r\nORIGIN: http://desk.local:49770\r\n"), Verdict::WebSocket},
        {"null origin", upgrade("Host: 192.168.1.20:49770\r\nOrigin: null\r\n"), Verdict::Forbidden},
        {"another site", upgrade("Host: 192.168.1.20:49770\r\nOrigin: http://evil.test\r\n"), Verdict::Forbidden},
        {"another port of this computer", upgrade("Host: 192.168.1.20:49770\r\nOrigin: http://192.168.1.20:8080\r\n"),
         Verdict::Forbidden},
        {"the page over https", upgrade("Host: 192.168.1.20:49770\r\nOrigin: https://192.168.1.20:49770\r\n"),
         Verdict::Forbidden},
        {"two origins, one of them own",
         upgrade("Host: 192.168.1.20:49770\r\nOrigin: http://192.168.1.20:49770\r\nOrigin: http://evil.test\r\n"),
         Verdict::Forbidden},
        {"empty origin", upgrade("Host: 192.168.1.20:49770\r\nOrigin:\r\n"), Verdict::Forbidden},
        {"rebound name with its own origin", upgrade("Host: evil.test:49770\r\nOrigin: http://evil.test:49770\r\n"),
         Verdict::Misdirected},
        {"rebound name, no origin", upgrade("Host: evil.test:49770\r\n"), Verdict::Misdirected},
        {"no Host, no Origin", upgrade(""), Verdict::WebSocket},
        {"no Host, an Origin", upgrade("Origin: http://192.168.1.20:49770\r\n"), Verdict::Misdirected},
        {"two Hosts", upgrade("Host: 127.0.0.1\r\nHost: evil.test\r\n"), Verdict::Malformed},
        {"Host with a space before its colon", upgrade("Host : evil.test\r\n"), Verdict::Misdirected},
        {"folded Origin", upgrade("Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n evil\r\n"), Verdict::Malformed},
        {"bare line feeds", "GET / HTTP/1.1\nHost: evil.test\nUpgrade: websocket\n\n", Verdict::Misdirected},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RequestGate::judge(row.head, kNames), row.verdict) << row.why;
    }
}

}  // namespace
}  // namespace kestrovane
