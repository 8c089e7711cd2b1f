#pragma once

#include <cstdint>

namespace kestrovane {

// Raises the soft limit of open files to the hard limit, so every connection the helper is meant
// to hold has a descriptor. Returns the soft limit in force afterwards.
std::uint64_t raiseOpenFileLimit();

// The soft limit of open files in force now.
std::uint64_t openFileLimit();

}  // namespace kestrovane
