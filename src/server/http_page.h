#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

// The phone page's side of the listener: plain HTTP requests on the WebSocket port. Pure: a request
// head in, an answer out; no sockets, no files. The connection reads the head and either hands an
// upgrade to the WebSocket layer untouched or writes the answer and closes.
namespace HttpPage {

// Everything before the first empty line must fit in this, or the request is refused.
constexpr std::size_t kMaxHeadBytes = 8 * 1024;

// One file of the page, compiled into the binary.
struct Asset {
    std::string path;         // "/assets/app.1a2b3c4d5e6f.js"
    std::string contentType;  // "text/javascript; charset=utf-8"
    std::string body;
    bool immutable = false;  // its name carries its content hash: cache it for good
    std::string gzipped;     // the same body gzip-compressed at build time; empty when not worth it
};

struct Request {
    std::string method;
    std::string target;
    int minorVersion = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    std::optional<std::string> header(std::string_view lowerName) const;
};

// True when a request head asks for a WebSocket (an Upgrade field naming "websocket"). Such a
// request goes to the WebSocket layer exactly as it came, whatever its method, path or form: this
// check is deliberately looser than parse().
bool asksForWebSocket(std::string_view head);

// Where the head of a request ends (just past the empty line), when it has ended.
std::optional<std::size_t> headEnd(std::string_view bytes);

// Parses a request head (request line and header fields, up to and including the empty line).
// Absent for anything that is not a well-formed HTTP/1.x request head.
std::optional<Request> parse(std::string_view head);

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The fixed set of files the page consists of, with "/" among them. The program's own page is
// pageAssets() (server/page_assets.h), handed to the server where the program is put together.
class Site {
public:
    explicit Site(std::vector<Asset> assets);

    // The answer to one parsed request. `now` is seconds since 1970 for the Date header, which the
    // page also reads to learn the computer's clock.
    Response answer(const Request& request, std::int64_t now) const;
    // The answer to bytes that do not parse, or a head larger than kMaxHeadBytes.
    Response badRequest(std::int64_t now) const;
    // The answer to a request refused before it was looked at (see RequestGate): the status and
    // its reason, and nothing about the computer.
    Response refusal(int status, std::int64_t now) const;
    // What the connection sends for a complete request head (up to and including its empty line):
    // absent for a WebSocket upgrade that may go on, else the bytes of the answer, after which it
    // closes. `ownNames` are the names this computer answers to (RequestGate::ownNames).
    std::optional<std::string> reply(std::string_view head, std::int64_t now,
                                     const std::vector<std::string>& ownNames) const;

    const std::vector<Asset>& assets() const { return assets_; }

private:
    std::vector<Asset> assets_;
};

// Whether an Accept-Encoding value takes gzip (RFC 9110): an entry for gzip (or x-gzip) decides by
// its weight, else "*" does; a weight of 0 refuses.
bool acceptsGzip(std::string_view acceptEncoding);

// The bytes of a response as sent: status line, headers, and the body unless `headOnly`.
std::string serialize(const Response& response, bool headOnly);

// RFC 9110 IMF-fixdate of a time in seconds since 1970: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t seconds);

// The VCP code names and value labels the program uses, as JSON, for the page's controls. Made at
// build time by the vcp_labels tool and compiled in as /vcp.json with the page's other files.
std::string vcpLabelsJson();

}  // namespace HttpPage

}  // namespace kestrovane
