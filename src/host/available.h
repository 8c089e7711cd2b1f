#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kestrovane {

// Why a control of the computer has no value or did not act: for the log and the panel. Phones
// never see it; they get their own fixed texts.
struct Unavailable {
    std::string why;
};

// A value from one of the computer's controls, or the reason there is none.
template <class T>
class Available {
public:
    // Implicit, so that a backend returns a value or an Unavailable as it stands.
    Available(T value) : value_(std::move(value)) {}
    Available(Unavailable u) : why_(std::move(u.why)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::optional<T>& value() const { return value_; }
    // Empty when there is a value.
    const std::string& whyNot() const { return why_; }

private:
    std::optional<T> value_;
    std::string why_;
};

// The result of an action with nothing to report but that it happened.
struct Done {
    friend bool operator==(Done, Done) = default;
};
using Outcome = Available<Done>;

}  // namespace kestrovane
