#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/menu_content.h"

namespace kestrovane::test {

// A panel model that nothing changes behind the panel's back: the status, monitor names and phones
// are what the test sets, the switches stay off, and actions do nothing (a refresh completes at once).
class StillMenuModel : public MenuModel {
public:
    Status status() const override { return current; }
    std::vector<PairedDevice> devices() const override { return phones; }
    void remove(const std::string&) override {}
    bool isKeepingAwake() const override { return false; }
    void setKeepAwake(bool) override {}
    bool loginEnabled() const override { return false; }
    void setLoginEnabled(bool) override {}
    void refresh(std::function<void()> completion) override {
        if (completion) completion();
    }
    void quit() override {}
    std::vector<std::string> displayNames() override { return names; }

    Status current{true, std::nullopt, std::nullopt};
    std::vector<std::string> names;
    std::vector<PairedDevice> phones;
};

}  // namespace kestrovane::test
