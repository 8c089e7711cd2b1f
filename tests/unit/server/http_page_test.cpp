/*
 * Checks how the phone page is served, working on strings and without sockets. A raw head enters
 * Site::reply, which returns a complete response to send, or nothing when the connection belongs
 * to the WebSocket layer. HttpPage::parse and Site::answer are also called alone, to test the
 * grammar of a head and the choice of asset, headers and encoding separately. A two-file site
 * keeps those cases small, while the last two tests use the assets really compiled in. The clock
 * and the computer's names are passed in, so results do not depend on the machine.
 */
#include "server/http_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/vcp.h"
#include "server/page_assets.h"

namespace kestrovane {
namespace {

using HttpPage::Asset;
using HttpPage::Site;

// Returns the first header whose name matches exactly, including case, so these tests also fix the
// spelling of response headers. A missing header gives nullopt, which never equals an expected
// string.
std::optional<std::string> header(const HttpPage::Response& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Each asset is path, content type, body, whether it is immutable, and a gzipped form. Neither of
// these two has a gzipped form, so the answers carry the plain body.
Site smallSite() {
    return Site({{"/", "text/html; charset=utf-8", "<p>page</p>", false, ""},
                 {"/assets/app.0123456789ab.js", "text/javascript; charset=utf-8", "export {};", true, ""}});
}

constexpr std::int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The tables' computer answers to the name "a" (RequestGate has the whole table of names).
const std::vector<std::string> kNames{"localhost", "a"};

TEST(HttpPage, ParsesRequestHeads) {
    struct Row {
        const char* why;
        std::string head;
        bool ok;
    };
    // A rejected row stays close to a valid head, so that the rule named in it is what fails. The
    // TLS row passes its length, 15, because it contains zero bytes and a plain literal would end
    // at the first one. In the size row the X value alone is as long as the cap, so the whole head
    // exceeds it.
    const Row rows[] = {
        {"a browser's GET", "GET / HTTP/1.1\r\nHost: 192.168.1.20:49770\r\nAccept: */*\r\n\r\n", true},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", true},
        {"header names are case-insensitive", "GET / HTTP/1.1\r\nhOsT: a\r\n\r\n", true},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", false},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", false},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", false},
        {"space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"no version", "GET /\r\nHost: a\r\n\r\n", false},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
        {"folded header line", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", false},
        {"control byte in a value", std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"), false},
        {"not ended by an empty line", "GET / HTTP/1.1\r\nHost: a\r\n", false},
        {"TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), false},
        {"over the size cap",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(HttpPage::kMaxHeadBytes, 'x') + "\r\n\r\n", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HttpPage::parse(row.head).has_value(), row.ok) << row.why;
    }
    // The query stays in the target, since dropping it is left to answer. Spaces around a header
    // value are trimmed while the one inside is kept, and the lower-case lookup finds X-Thing.
    const auto r = HttpPage::parse("GET /x?y=1 HTTP/1.1\r\nHost: h:1\r\nX-Thing:  spaced value \r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/x?y=1");
    EXPECT_EQ(r->header("x-thing"), "spaced value");
}

TEST(HttpPage, AnswersByMethodAndPathOnly) {
    const auto site = smallSite();
    struct Row {
        const char* method;
        const char* target;
        int status;
    };
    // The query is ignored, but otherwise the path must equal an asset's path: nothing is decoded
    // or normalised, so "/%2e%2e/etc/passwd" is simply unknown. The method is judged before the
    // path, as "OPTIONS *" gives 405 and not 404. Methods are case-sensitive, so "get" is refused.
    const Row rows[] = {
        {"GET", "/", 200},
        {"HEAD", "/", 200},
        {"GET", "/?utm=1", 200},
        {"GET", "/assets/app.0123456789ab.js", 200},
        {"GET", "/assets/app.ffffffffffff.js", 404},
        {"GET", "/index.html", 404},
        {"GET", "/../../etc/passwd", 404},
        {"GET", "/%2e%2e/etc/passwd", 404},
        {"GET", "//", 404},
        {"GET", "http://evil/", 404},
        {"POST", "/", 405},
        {"PUT", "/assets/app.0123456789ab.js", 405},
        {"OPTIONS", "*", 405},
        {"get", "/", 405},
    };
    for (const auto& row : rows) {
        // The request is built by hand and given straight to answer, which receives no list of
        // names. Routing is therefore tested apart from the host and origin checks that reply
        // makes.
        HttpPage::Request request;
        request.method = row.method;
        request.target = row.target;
        request.headers = {{"host", "192.168.1.20:49770"}};
        const auto r = site.answer(request, kNow);
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
        // HTTP requires a 405 to say which methods are allowed.
        if (row.status == 405) {
            EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
        }
    }
}

TEST(HttpPage, SecurityAndCachingHeaders) {
    const auto site = smallSite();
    HttpPage::Request request;
    request.method = "GET";
    request.target = "/";
    request.headers = {{"host", "192.168.1.20:49770"}};
    const auto page = site.answer(request, kNow);
    const auto csp = header(page, "Content-Security-Policy").value_or("");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    // The semicolon belongs to the check: it proves that no further source follows 'self' in the
    // directive.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    // The WebSocket source is built from the request's own Host, port included, so the page can
    // connect back to whichever address it was opened by.
    EXPECT_NE(csp.find("connect-src 'self' ws://192.168.1.20:49770;"), std::string::npos);
    // Absence proves something here because the finds above have already failed if the policy is
    // missing.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(page, "Referrer-Policy"), "no-referrer");
    // A browser may store the page but must ask again before using it, so a new build's asset
    // names are picked up.
    EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(page, "Date"), "Sun, 06 Nov 1994 08:49:37 GMT");

    // Assets marked immutable are cached for 31536000 seconds, that is 365 days, without asking
    // again. A changed file therefore needs a new path, or browsers keep the old one.
    request.target = "/assets/app.0123456789ab.js";
    EXPECT_EQ(header(site.answer(request, kNow), "Cache-Control"), "public, max-age=31536000, immutable");

    // A Host that could smuggle a directive or a header is not echoed.
    for (const char* host : {"a; script-src *", "a\r\nX: y", "a b", ""}) {
        // A semicolon would start a new directive, a line break a new header, and a space a second
        // source. In these cases, and for an empty Host, the policy falls back to 'self' alone.
        request.headers = {{"host", host}};
        const auto got = header(site.answer(request, kNow), "Content-Security-Policy").value_or("");
        EXPECT_NE(got.find("connect-src 'self';"), std::string::npos) << host;
    }
}

TEST(HttpPage, AcceptsGzip) {
    struct Row {
        const char* acceptEncoding;
        bool gzip;
    };
    // Names are compared whole and without regard to case, so "gzipped" does not match. Parameters
    // other than q are ignored. A weight runs from 0 to 1 with at most three decimals: 0.001 still
    // accepts, 0.000 refuses, and 0.5000 is invalid for its fourth decimal.
    const Row rows[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZIP;q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"gzip;q=0.001", true},
        {"gzip ; Q = 1", true},
        {"gzip;level=1;q=1.000", true},
        {"", false},
        {"br", false},
        {"identity", false},
        {"gzipped", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.", false},
        {"*;q=0", false},
        // An entry naming gzip decides over "*", in either order.
        {"*, gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"*;q=0, gzip", true},
        {"br, *;q=0.1", true},
        // A weight that is not one takes nothing.
        {"gzip;q=2", false},
        {"gzip;q=1.5", false},
        {"gzip;q=0.5000", false},
        {"gzip;q=-1", false},
        {"gzip;q=", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(HttpPage::acceptsGzip(row.acceptEncoding), row.gzip) << row.acceptEncoding;
    }
}

TEST(HttpPage, GzipOnlyForBrowsersThatTakeIt) {
    // "GZ" is not real gzip data. It is a marker that shows which of the two stored forms was
    // sent, and that the stored form goes out untouched.
    const Site site(
        {{"/", "text/html; charset=utf-8", "<p>page</p>", false, "GZ"}, {"/plain", "text/plain", "p", false, ""}});
    struct Row {
        const char* acceptEncoding;
        bool gzip;
    };
    const Row rows[] = {
        {"gzip, deflate, br", true},
        {"", false},
        {"*, gzip;q=0", false},
    };
    for (const auto& row : rows) {
        HttpPage::Request request;
        request.method = "GET";
        request.target = "/";
        request.headers = {{"host", "h"}, {"accept-encoding", row.acceptEncoding}};
        const auto r = site.answer(request, kNow);
        EXPECT_EQ(r.body, row.gzip ? "GZ" : "<p>page</p>") << row.acceptEncoding;
        EXPECT_EQ(header(r, "Content-Encoding").has_value(), row.gzip) << row.acceptEncoding;
        // Vary is expected on the plain answer too. Without it, a shared cache could hand one
        // browser's form to another that cannot read it.
        EXPECT_EQ(header(r, "Vary"), "Accept-Encoding");
    }
    // The browser takes gzip here, but the asset has no gzipped form, so the plain body goes out
    // and no encoding is claimed.
    HttpPage::Request request;
    request.method = "GET";
    request.target = "/plain";
    request.headers = {{"host", "h"}, {"accept-encoding", "gzip"}};
    const auto r = site.answer(request, kNow);
    EXPECT_EQ(r.body, "p");
    EXPECT_FALSE(header(r, "Content-Encoding"));
}

TEST(HttpPage, RepliesOrHandsOverToTheWebSocket) {
    const auto site = smallSite();
    // Any upgrade goes to the WebSocket layer as it came, whatever its method, path or form.
    for (const char* head :
         {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
          "GET /some/path?x HTTP/1.1\r\nHost: a\r\nupgrade: WebSocket\r\n\r\n",
          "POST /x HTTP/1.1\r\nUpgrade: h2c, websocket\r\n\r\n", "GET / HTTP/1.1\nUpgrade: websocket\n\r\n\r\n"}) {
        // An empty result is the signal to hand the connection over. The last head has bare LF
        // line ends that parse would reject, so the upgrade must be noticed before the grammar is
        // enforced. None of these heads has an Origin; a foreign one is refused in the next test.
        EXPECT_FALSE(site.reply(head, kNow, kNames)) << head;
    }
    const auto get = site.reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n", kNow, kNames);
    ASSERT_TRUE(get);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(get->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // "<p>page</p>" is 3 + 4 + 4 = 11 bytes.
    EXPECT_NE(get->find("Content-Length: 11\r\n"), std::string::npos);
    EXPECT_EQ(get->substr(get->size() - 11), "<p>page</p>");

    // HEAD: the same headers, no body.
    const auto head = site.reply("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", kNow, kNames);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Length: 11\r\n"), std::string::npos);
    // The blank line that ends the headers must be the last thing sent. The length above still
    // announces the 11 bytes a GET would bring.
    EXPECT_EQ(head->substr(head->size() - 4), "\r\n\r\n");

    // A head that cannot be parsed and asks for no upgrade gets a full 400 answer. An empty result
    // would pass it to the WebSocket layer instead.
    const auto bad = site.reply("GARBAGE\r\n\r\n", kNow, kNames);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_NE(bad->find("Connection: close\r\n"), std::string::npos);
}

TEST(HttpPage, RefusalsSayOnlyTheirStatus) {
    const auto site = smallSite();
    struct Row {
        const char* why;
        const char* head;
        const char* statusLine;
        const char* body;
    };
    // The first row fails on its Host, which is not among kNames: a browser sends the name it was
    // given, whatever address that resolves to. The other two have an accepted Host, so their
    // Origin alone decides. A sandboxed frame sends the literal text "null", which matches no
    // site.
    const Row rows[] = {
        {"the page for a rebound name", "GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request\r\n", "Misdirected Request\n"},
        {"an upgrade from another site",
         "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://evil.test\r\nUpgrade: websocket\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n", "Forbidden\n"},
        {"an upgrade from a sandboxed frame", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: null\r\nUpgrade: websocket\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n", "Forbidden\n"},
    };
    for (const auto& row : rows) {
        const auto got = site.reply(row.head, kNow, kNames);
        ASSERT_TRUE(got) << row.why;
        EXPECT_EQ(got->rfind(row.statusLine, 0), 0u) << row.why;
        EXPECT_EQ(got->substr(got->find("\r\n\r\n") + 4), row.body) << row.why;
        // Refusals keep the protective headers of a normal answer, but use no-store where the page
        // has no-cache, so that a refusal is not kept and shown later.
        for (const char* kept :
             {"Content-Security-Policy: default-src 'none';", "X-Content-Type-Options: nosniff\r\n",
              "Referrer-Policy: no-referrer\r\n", "Cache-Control: no-store\r\n", "Connection: close\r\n"}) {
            EXPECT_NE(got->find(kept), std::string::npos) << row.why << ": " << kept;
        }
        // The refused name is not echoed anywhere, not even into the policy.
        EXPECT_EQ(got->find("evil"), std::string::npos) << row.why;
    }
    // A refused HEAD follows the same rule as a served one: the status line and headers, then
    // nothing.
    const auto head = site.reply("HEAD / HTTP/1.1\r\nHost: evil.test\r\n\r\n", kNow, kNames);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0u);
    EXPECT_EQ(head->substr(head->size() - 4), "\r\n\r\n") << "a HEAD answer carries no body";
}

TEST(HttpPage, BuiltInPageRefersOnlyToItsOwnFiles) {
    const Site site(pageAssets());
    std::vector<std::string> paths;
    for (const auto& a : site.assets()) paths.push_back(a.path);
    // Gives the end iterator for an unknown path, which is how a reference to a file that is not
    // compiled in shows up below.
    const auto find = [&](const std::string& path) {
        return std::find_if(site.assets().begin(), site.assets().end(), [&](const Asset& a) { return a.path == path; });
    };
    const auto page = find("/");
    ASSERT_NE(page, site.assets().end());
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    // Every reference the page and the manifest make is one of the compiled-in files; no
    // placeholder is left, no inline script, nothing from elsewhere.
    for (const auto* doc : {&*page, &*find("/manifest.webmanifest")}) {
        EXPECT_EQ(doc->body.find("{{"), std::string::npos) << doc->path;
        EXPECT_EQ(doc->body.find("http"), std::string::npos) << doc->path;
        std::size_t at = 0;
        // Takes each reference from "/assets/" up to the closing double quote, then continues from
        // that quote. Text such as src="/assets/x.js" yields /assets/x.js, which must equal an
        // asset's path exactly.
        while ((at = doc->body.find("/assets/", at)) != std::string::npos) {
            const auto end = doc->body.find('"', at);
            const auto ref = doc->body.substr(at, end - at);
            EXPECT_NE(find(ref), site.assets().end()) << ref;
            // Files under /assets/ are cached for a year, while the page that names them is
            // checked again at each use.
            EXPECT_TRUE(find(ref)->immutable) << ref;
            at = end;
        }
    }
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    // The expected text stops after "app." because the rest of the file name can differ between
    // builds.
    EXPECT_NE(page->body.find("<script type=\"module\" src=\"/assets/app."), std::string::npos);
}

TEST(HttpPage, LabelsComeFromTheProgramsOwnTable) {
    // What the page gets as /vcp.json, compiled in at build time.
    const auto assets = pageAssets();
    const auto served =
        std::find_if(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/vcp.json"; });
    ASSERT_NE(served, assets.end());
    EXPECT_EQ(served->contentType, "application/json");
    // The path /vcp.json stays the same when the labels change, so it must not be cached as
    // immutable.
    EXPECT_FALSE(served->immutable);
    EXPECT_FALSE(served->gzipped.empty());
    const auto labels = nlohmann::json::parse(served->body);
    // JSON object keys are text, so codes and values are looked up by their decimal form. This
    // line shows that the file agrees with the program's table, while the next one fixes the name
    // itself.
    EXPECT_EQ(labels["codes"]["16"], VCP::codeName(VCP::brightness));
    EXPECT_EQ(labels["codes"]["220"], "pictureMode");
    // Compares all 256 one-byte values in three tables. ASSERT stops at the first difference,
    // because a stale file could otherwise report up to 768 failures.
    for (std::int64_t v = 0; v <= 0xFF; ++v) {
        const auto key = std::to_string(v);
        ASSERT_EQ(labels["labels"]["96"][key], VCP::inputName(v));
        ASSERT_EQ(labels["labels"]["20"][key], VCP::colorPresetName(v));
        ASSERT_EQ(labels["labels"]["220"][key], VCP::pictureModeName(v));
    }
}

}  // namespace
}  // namespace kestrovane
