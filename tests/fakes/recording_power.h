#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/power_control.h"

namespace kestrovane::test {

// Display power that records what it was asked and answers as the test says: by default every
// request works, and keep-awake hands out the hold id 7.
class RecordingPower final : public PowerControl {
public:
    bool keepAwakeWorks = true;  // false: no inhibitor can be taken
    HoldId nextHold = 7;
    bool wakeWorks = true;
    bool sleepWorks = true;  // false: a session without any way to turn the displays off

    std::vector<std::string> keepAwakeReasons;
    std::vector<HoldId> released;
    std::vector<std::string> wakeReasons;
    int sleeps = 0;

    Available<HoldId> keepAwake(std::string_view reason) override {
        keepAwakeReasons.emplace_back(reason);
        if (!keepAwakeWorks) return Unavailable{"no inhibitor in this test"};
        return nextHold;
    }
    void release(HoldId hold) override { released.push_back(hold); }
    Outcome wake(std::string_view reason) override {
        wakeReasons.emplace_back(reason);
        if (!wakeWorks) return Unavailable{"no screensaver in this test"};
        return Done{};
    }
    Outcome sleepDisplays() override {
        ++sleeps;
        if (!sleepWorks) return Unavailable{"no display-off command in this test"};
        return Done{};
    }
};

}  // namespace kestrovane::test
