#pragma once

#include <cstdint>

// The bytes of DDC/CI that the transport speaks and the simulated monitor answers: one table, so
// the two cannot drift apart.
namespace kestrovane::ddc_wire {

inline constexpr std::uint8_t kVcpRead = 0x01;
inline constexpr std::uint8_t kVcpReply = 0x02;
inline constexpr std::uint8_t kVcpWrite = 0x03;
inline constexpr std::uint8_t kCapabilityRead = 0xF3;
inline constexpr std::uint8_t kCapabilityReply = 0xE3;

// A reply's first byte: the display's own address.
inline constexpr std::uint8_t kDisplaySource = 0x6E;
// A reply's checksum covers 0x50, the host's "virtual" address; some monitors use 0x51, the
// address the request came from.
inline constexpr std::uint8_t kStandardHost = 0x50;
inline constexpr std::uint8_t kVariantHost = 0x51;

}  // namespace kestrovane::ddc_wire
