#include "ctl/control_writer.h"

namespace kestrovane {

void ControlWriter::write(const std::string& display, std::int64_t code, std::int64_t value, Done done) {
    const Key key{display, code};
    const auto it = slots_.find(key);
    if (it == slots_.end()) {
        slots_[key].intended = value;
        std::vector<Done> dones;
        dones.push_back(std::move(done));
        start(key, value, std::move(dones));
        return;
    }
    Slot& slot = it->second;
    slot.intended = value;
    slot.waiting = value;
    slot.waitingDone.push_back(std::move(done));
}

std::optional<std::int64_t> ControlWriter::intended(const std::string& display, std::int64_t code) const {
    const auto it = slots_.find(Key{display, code});
    if (it == slots_.end()) return std::nullopt;
    return it->second.intended;
}

void ControlWriter::start(const Key& key, std::int64_t value, std::vector<Done> done) {
    Command command;
    command.op = "set";
    command.display = key.first;
    command.code = key.second;
    command.value = value;
    run_(command, [this, key, done = std::move(done)](Reply reply) mutable {
        queue_.post([this, key, done = std::move(done), reply = std::move(reply)] {
            for (const auto& d : done) {
                if (d) d(reply);
            }
            const auto it = slots_.find(key);
            if (it == slots_.end()) return;
            if (!it->second.waiting) {
                slots_.erase(it);
                return;
            }
            const std::int64_t next = *it->second.waiting;
            it->second.waiting.reset();
            start(key, next, std::exchange(it->second.waitingDone, {}));
        });
    });
}

}  // namespace kestrovane
