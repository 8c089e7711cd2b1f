#pragma once

#include <cstdint>
#include <string_view>

#include "host/power.h"

namespace kestrovane::test {

// The computer's side for server tests that do not look at it: keep-awake always succeeds (with a
// non-zero assertion id, so it counts as held) and display sleep does nothing.
class NoPower final : public PowerBackend {
public:
    std::uint32_t createAssertion(std::string_view) override { return 7; }
    void releaseAssertion(std::uint32_t) override {}
    void declareUserActivity(std::string_view) override {}
};

class NoSleep final : public DisplaySleeper {
public:
    void sleepDisplays() override {}
};

}  // namespace kestrovane::test
