#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrovane {

// Where a phone on the LAN finds the page: the helper's addresses as URLs, and a QR code of one.
namespace PageAddress {

// The machine's addresses a phone can reach: up interfaces, no loopback, no IPv6 link-local
// (a browser cannot take a zone index in a URL). IPv4 first, each family in the system's order.
std::vector<std::string> lanAddresses();

// "http://192.168.1.20:49770/" for each address, IPv4 first; IPv6 in brackets. With the name the
// DNS-SD responder answers to ("desk.local"), its URL comes first: it survives a new DHCP lease,
// so a page opened there keeps its pairing and its home-screen icon.
std::vector<std::string> urls(const std::vector<std::string>& addresses, std::uint16_t port,
                              const std::string& localName = {});

// A QR code's modules, row by row, true for dark; empty when the text does not fit.
using QrMatrix = std::vector<std::vector<bool>>;

// What begins and ends each line of the terminal's code: black on bright white, then the
// terminal's own colours again.
inline constexpr const char* kQrColours = "\x1b[30;107m";
inline constexpr const char* kQrReset = "\x1b[0m";
QrMatrix qrMatrix(const std::string& text);

// The code for a terminal in UTF-8 half blocks, two rows of modules per line, with a quiet zone.
// Both colours are set on every line (dark modules drawn in black on a bright white ground, the
// colours reset at each line's end), so the code scans on light and dark terminals alike; a
// reader needs the quiet zone of four modules to find the code.
std::string qrHalfBlocks(const QrMatrix& matrix, int quietZone = 4);

// What the headless helper prints once its listener is ready: "page: URL" for each address, then
// the QR code of the first; a line saying so when no LAN address is up.
std::string terminalText(const std::vector<std::string>& urls);

}  // namespace PageAddress

}  // namespace kestrovane
