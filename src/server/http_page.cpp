/*
 * Turns the bytes of one HTTP request head into the bytes of a whole answer, or into nothing when
 * the request is a WebSocket upgrade for another layer. Site::reply drives the path: RequestGate
 * judges the raw head, parse runs only on heads meant for the page, answer picks an asset by path,
 * and serialize adds the length and writes the result. Refused and malformed heads skip answer and
 * get a short plain-text body. The asset list handed to Site at construction is the only lasting
 * state; the time comes in as an argument.
 */
#include "server/http_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "server/request_gate.h"

namespace kestrovane::HttpPage {

namespace {

// The cast matters: std::tolower is undefined for negative values other than EOF, and a byte above
// 0x7f is negative where char is signed.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips only space and tab, so a trailing '\r' survives and a caller that splits on '\n' must
// drop it itself. The result points into the caller's bytes and lives no longer than they do.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty case needs its own test, since all_of is true for an empty range.
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// An empty value passes, and so do bytes from 0x80 up. A lone '\r' or '\n' fails, which matters
// because parse splits only on the pair and would otherwise keep a stray one inside a value.
bool isFieldValue(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// A Host header we are willing to echo into the Content-Security-Policy: a name or address and
// an optional port, nothing that could end the header or add a directive.
bool isPlainHost(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

std::string contentSecurityPolicy(const std::optional<std::string>& host) {
    // Chrome lets 'self' cover ws: to the page's own host, older Safari does not: name it too.
    std::string connect = "'self'";
    if (host && isPlainHost(*host)) connect += " ws://" + *host;
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src " + connect +
           "; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// An Accept-Encoding weight in thousandths (RFC 9110 qvalue: "0", "0.5", "1.000"); absent when it
// is not one.
std::optional<int> qvalue(std::string_view text) {
    if (text.empty() || (text.front() != '0' && text.front() != '1')) return std::nullopt;
    const int whole = text.front() - '0';
    text.remove_prefix(1);
    int thousandths = 0;
    if (!text.empty()) {
        // With the leading digit gone, at most a dot and three digits may remain, hence 4. A bare
        // "1." passes and counts as 1000.
        if (text.front() != '.' || text.size() > 4) return std::nullopt;
        text.remove_prefix(1);
        // The digits weigh 100, 10 and 1 in turn: "0.25" adds 200 and 50, giving 250. The length
        // check above stops the loop before scale reaches 0.
        int scale = 100;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    const int weight = whole * 1000 + thousandths;
    // Catches "1.001" up to "1.999", which fit the pattern but exceed the full weight.
    if (weight > 1000) return std::nullopt;
    return weight;
}

Response plain(int status, std::string text) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = std::move(text) + "\n";
    return r;
}

// Appends without looking for duplicates, so call it once per response. Pass no host where the
// request's Host value should not reach the policy.
void addCommonHeaders(Response& r, std::int64_t now, const std::optional<std::string>& host) {
    r.headers.emplace_back("Date", httpDate(now));
    r.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy(host));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    // One request per connection keeps the listener's reading simple; the page is a handful of files.
    r.headers.emplace_back("Connection", "close");
}

// Also supplies the body text of a refusal, so a status without a case here shows up as "Error" in
// both the status line and the body.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 421:
            return "Misdirected Request";
        default:
            return "Error";
    }
}

}  // namespace

bool acceptsGzip(std::string_view value) {
    // An entry naming gzip decides over "*", whatever their order.
    std::optional<int> gzip;
    // Absent and 0 mean different things: "gzip;q=0, *" leaves gzip at 0 and any at 1000, and the
    // answer is no because gzip was named.
    std::optional<int> any;
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto item = value.substr(0, comma);
        // The npos case is handled apart because npos + 1 wraps to 0, which would remove nothing
        // and loop forever.
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        const auto semi = item.find(';');
        const auto coding = trim(item.substr(0, semi));
        std::optional<int>* slot = nullptr;
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            slot = &gzip;
        } else if (coding == "*") {
            slot = &any;
        } else {
            continue;
        }
        // An entry without a q parameter counts at full weight.
        int weight = 1000;
        auto params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
        while (!params.empty()) {
            const auto next = params.find(';');
            const auto param = trim(params.substr(0, next));
            params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
            const auto eq = param.find('=');
            if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
            // A weight that cannot be read takes nothing: the plain body is always understood.
            weight = qvalue(trim(param.substr(eq + 1))).value_or(0);
        }
        // The first entry for a slot wins, and x-gzip shares the slot with gzip: "gzip;q=0,
        // x-gzip" refuses.
        if (!*slot) *slot = weight;
    }
    if (gzip) return *gzip > 0;
    return any && *any > 0;
}

// Compares names exactly, relying on parse having lowered them, so lowerName must be in lower
// case. When a field is repeated, the first one is returned.
std::optional<std::string> Request::header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return value;
    }
    return std::nullopt;
}

// Splits on '\n' alone and allows blanks before the colon, so "Upgrade : h2c, WebSocket" counts
// although parse would refuse that line. Every Upgrade field and every item in its list is tried.
bool asksForWebSocket(std::string_view head) {
    while (!head.empty()) {
        const auto eol = head.find('\n');
        auto line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "upgrade")) continue;
        std::string_view rest = trim(line.substr(colon + 1));
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = trim(rest.substr(0, comma));
            if (iequals(item, "websocket")) return true;
            // The last item has no comma after it; going on would remove npos + 1, that is 0,
            // characters and never finish.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::optional<std::size_t> headEnd(std::string_view bytes) {
    const auto at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    // The 4 covers both line ends: in "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the head
    // ends at 18.
    return at + 4;
}

std::optional<Request> parse(std::string_view head) {
    if (head.size() > kMaxHeadBytes) return std::nullopt;
    Request request;
    // Takes the line off the front of head, so head always holds what is still unread. Absent
    // means no line end is left, which parse treats as a malformed head.
    auto nextLine = [&head]() -> std::optional<std::string_view> {
        const auto end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        auto line = head.substr(0, end);
        head.remove_prefix(end + 2);
        return line;
    };

    auto line = nextLine();
    if (!line) return std::nullopt;
    const auto sp1 = line->find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    const auto sp2 = line->find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is refused rather than guessed at.
    if (sp2 == std::string_view::npos || line->find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
    const auto method = line->substr(0, sp1);
    const auto target = line->substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = line->substr(sp2 + 1);
    // Two spaces in a row pass the count above but leave an empty target, caught here.
    if (!isToken(method) || target.empty()) return std::nullopt;
    // Only visible ASCII is accepted; other characters have to arrive percent-encoded.
    if (!std::all_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7f;
        })) {
        return std::nullopt;
    }
    if (version == "HTTP/1.1") {
        request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
    } else {
        return std::nullopt;
    }
    request.method = std::string(method);
    request.target = std::string(target);

    for (;;) {
        line = nextLine();
        if (!line) return std::nullopt;
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // A name must touch its colon; folded continuation lines are obsolete and refused.
        const auto name = line->substr(0, colon);
        const auto value = trim(line->substr(colon + 1));
        if (!isToken(name) || !isFieldValue(value)) return std::nullopt;
        request.headers.emplace_back(lowered(name), std::string(value));
    }
    // Bytes after the empty line make the whole request malformed, so the caller must cut the
    // input at headEnd first.
    if (!head.empty()) return std::nullopt;
    // HTTP/1.1 requires exactly one Host.
    if (request.minorVersion == 1 && std::count_if(request.headers.begin(), request.headers.end(),
                                                   [](const auto& h) { return h.first == "host"; }) != 1) {
        return std::nullopt;
    }
    return request;
}

Site::Site(std::vector<Asset> assets) : assets_(std::move(assets)) {}

Response Site::answer(const Request& request, std::int64_t now) const {
    const auto host = request.header("host");
    Response r;
    // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
    if (request.method != "GET" && request.method != "HEAD") {
        r = plain(405, "Method Not Allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
    } else {
        // The query plays no part: the path alone picks one of the compiled-in files.
        const std::string_view target = request.target;
        const auto path = target.substr(0, target.find('?'));
        // The match is exact and nothing is percent-decoded: "/?x=1" finds "/", while "/%61" does
        // not find "/a".
        const auto it = std::find_if(assets_.begin(), assets_.end(), [&](const Asset& a) { return a.path == path; });
        if (it == assets_.end()) {
            r = plain(404, "Not Found");
        } else {
            r.status = 200;
            r.headers.emplace_back("Content-Type", it->contentType);
            // 31536000 seconds is 365 days. "no-cache" still lets a browser keep a copy, but it
            // must check with the server before using it.
            r.headers.emplace_back("Cache-Control", it->immutable ? "public, max-age=31536000, immutable" : "no-cache");
            r.body = it->body;
            if (!it->gzipped.empty()) {
                // Sent with the plain body too, so a shared cache does not give one client the
                // form chosen for another.
                r.headers.emplace_back("Vary", "Accept-Encoding");
                // Without the header the plain body is sent. The temporary string lives until the
                // call returns, so the view into it stays valid.
                if (acceptsGzip(request.header("accept-encoding").value_or(""))) {
                    r.headers.emplace_back("Content-Encoding", "gzip");
                    r.body = it->gzipped;
                }
            }
        }
    }
    addCommonHeaders(r, now, host);
    return r;
}

std::optional<std::string> Site::reply(std::string_view head, std::int64_t now,
                                       const std::vector<std::string>& ownNames) const {
    // The gate works on the raw bytes, before parse, so an upgrade that parse would reject can
    // still pass through to the WebSocket layer.
    const auto verdict = RequestGate::judge(head, ownNames);
    if (verdict == RequestGate::Verdict::WebSocket) return std::nullopt;
    if (verdict != RequestGate::Verdict::Page) {
        // A HEAD request gets no body, refused or not.
        return serialize(refusal(RequestGate::status(verdict), now), head.starts_with("HEAD "));
    }
    const auto request = parse(head);
    if (!request) return serialize(badRequest(now), false);
    return serialize(answer(*request, now), request->method == "HEAD");
}

Response Site::refusal(int status, std::int64_t now) const {
    if (status == 400) return badRequest(now);
    Response r = plain(status, reason(status));
    addCommonHeaders(r, now, std::nullopt);
    return r;
}

Response Site::badRequest(std::int64_t now) const {
    Response r = plain(400, "Bad Request");
    addCommonHeaders(r, now, std::nullopt);
    return r;
}

// Writes header values as they are, so whoever fills them must keep line breaks out.
// Content-Length is added here from the body finally chosen, gzipped or not, and must not be among
// the headers already.
std::string serialize(const Response& response, bool headOnly) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // A HEAD answer announces the length the GET would have.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    if (!headOnly) out += response.body;
    return out;
}

// Uses its own name tables because strftime would take day and month names from the locale, while
// HTTP dates are in English. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT": tm_wday is 4, counted
// from Sunday, and tm_year is 70, counted from 1900.
std::string httpDate(std::int64_t seconds) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days.at(static_cast<std::size_t>(tm.tm_wday)),
                  tm.tm_mday, months.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

}  // namespace kestrovane::HttpPage
