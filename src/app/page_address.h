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

// "http://192.168.1.20:49770/" for each address, IPv4 first; IPv6 in brackets.
std::vector<std::string> urls(const std::vector<std::string>& addresses, std::uint16_t port);

// A QR code's modules, row by row, true for dark; empty when the text does not fit.
using QrMatrix = std::vector<std::vector<bool>>;
QrMatrix qrMatrix(const std::string& text);

// The code for a terminal in UTF-8 half blocks, two rows of modules per line, with a quiet zone.
// Light modules are drawn (as light text on a dark terminal), dark ones left blank.
std::string qrHalfBlocks(const QrMatrix& matrix, int quietZone = 2);

// What the headless helper prints once its listener is ready: "page: URL" for each address, then
// the QR code of the first; a line saying so when no LAN address is up.
std::string terminalText(const std::vector<std::string>& urls);

}  // namespace PageAddress

}  // namespace kestrovane
