#pragma once

#include <cstdint>
#include <string_view>

#include "host/power.h"

namespace kestrovane::test {

// The computer's side for server tests that do not look at it: keep-awake always succeeds (with a
// non-zero assertion id, so it counts as held) and display sleep does nothing.
class NoPower final : public PowerBackend {
public:
    std::uint32_t assertionId = 7;  // 0: no inhibitor can be taken
    std::uint32_t createAssertion(std::string_view) override { return assertionId; }
    void releaseAssertion(std::uint32_t) override {}
    void declareUserActivity(std::string_view) override {}
};

class NoSleep final : public DisplaySleeper {
public:
    bool works = true;  // false: a session without any way to turn the displays off
    int calls = 0;
    bool sleepDisplays() override {
        ++calls;
        return works;
    }
};

}  // namespace kestrovane::test
