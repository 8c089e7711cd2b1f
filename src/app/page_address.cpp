#include "app/page_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace kestrovane::PageAddress {

std::vector<std::string> lanAddresses() {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            sockaddr_in a{};
            std::memcpy(&a, i->ifa_addr, sizeof a);
            if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) v4.emplace_back(text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 a{};
            std::memcpy(&a, i->ifa_addr, sizeof a);
            if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) continue;
            if (inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) != nullptr) v6.emplace_back(text);
        }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    // An address on two interfaces is listed once.
    std::vector<std::string> out;
    for (auto& a : v4) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> urls(const std::vector<std::string>& addresses, std::uint16_t port,
                              const std::string& localName) {
    std::vector<std::string> v4;
    // A name that is not a plain host name (the responder's own text) is left out rather than
    // printed into a URL.
    const bool nameUsable = !localName.empty() && std::all_of(localName.begin(), localName.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
    });
    if (nameUsable) v4.push_back("http://" + localName + ":" + std::to_string(port) + "/");
    std::vector<std::string> v6;
    for (const auto& a : addresses) {
        if (a.find(':') == std::string::npos) {
            v4.push_back("http://" + a + ":" + std::to_string(port) + "/");
        } else {
            v6.push_back("http://[" + a + "]:" + std::to_string(port) + "/");
        }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

QrMatrix qrMatrix(const std::string& text) {
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                    QRcode_free);
    if (!code) return {};
    const auto width = static_cast<std::size_t>(code->width);
    QrMatrix m(width, std::vector<bool>(width));
    for (std::size_t y = 0; y < width; ++y) {
        for (std::size_t x = 0; x < width; ++x) m[y][x] = (code->data[y * width + x] & 1) != 0;
    }
    return m;
}

std::string qrHalfBlocks(const QrMatrix& matrix, int quietZone) {
    if (matrix.empty()) return {};
    const int n = static_cast<int>(matrix.size());
    const int size = n + 2 * quietZone;
    const auto dark = [&](int row, int col) {
        const int y = row - quietZone;
        const int x = col - quietZone;
        if (y < 0 || x < 0 || y >= n || x >= n) return false;
        return static_cast<bool>(matrix[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
    };
    std::string out;
    for (int row = 0; row < size; row += 2) {
        out += kQrColours;
        for (int col = 0; col < size; ++col) {
            const bool top = dark(row, col);
            const bool bottom = row + 1 < size && dark(row + 1, col);
            out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
        }
        out += kQrReset;
        out += '\n';
    }
    return out;
}

std::string terminalText(const std::vector<std::string>& urls) {
    if (urls.empty()) return "page: no network address is up; a phone on the LAN cannot reach the page yet\n";
    std::string out;
    for (const auto& u : urls) out += "page: " + u + "\n";
    out += qrHalfBlocks(qrMatrix(urls.front()));
    return out;
}

}  // namespace kestrovane::PageAddress
