#pragma once

#include <string_view>

namespace kestrovane {

// Diagnostics are whole lines on standard output; a line is never torn by another thread.
void say(std::string_view line);

}  // namespace kestrovane
