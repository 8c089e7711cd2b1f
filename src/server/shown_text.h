#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovane {

// Text that came from a phone (a device name), made fit to put before a person on a terminal or in
// a window: every control character (C0, C1, DEL), every line or paragraph separator, every
// bidirectional embedding, override, isolate or mark and the invisible zero-width characters that
// could hide where a name ends (U+200B, U+2060 to U+2064, U+FEFF) become U+FFFD, bytes that are not UTF-8 do
// too, and the result is cut to `maxCharacters` code points with "…" at the end when it was longer.
// So it can neither move the cursor, clear or hide lines, nor reorder what stands around it, and it
// always stays on one line. What goes over the wire and into the store keeps the text as sent.
std::string shownText(std::string_view text, std::size_t maxCharacters = 64);

}  // namespace kestrovane
