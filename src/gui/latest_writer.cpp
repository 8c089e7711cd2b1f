#include "gui/latest_writer.h"

#include <utility>

namespace kestrovane {

LatestWriter::LatestWriter(Write write, Settled settled) : write_(std::move(write)), settled_(std::move(settled)) {}

void LatestWriter::submit(std::int64_t value) {
    if (inFlight_) {
        waiting_ = value;
        return;
    }
    start(value);
}

void LatestWriter::start(std::int64_t value) {
    inFlight_ = true;
    // A write that completes at once re-enters finished() before write_ returns; the flags are
    // already set for that.
    write_(value, [this] { finished(); });
}

void LatestWriter::finished() {
    inFlight_ = false;
    if (waiting_) {
        const std::int64_t next = *waiting_;
        waiting_.reset();
        start(next);
        return;
    }
    if (settled_) settled_();
}

}  // namespace kestrovane
