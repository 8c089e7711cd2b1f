#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace kestrovane {

// The service name under which every pair key is kept; the account is the phone's id.
inline constexpr std::string_view kPairKeyService = "com.vandermil.kestrovane.pair";

// Where pair keys live: one secret per account. Implementations are safe to use from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Stores secret under account, replacing whatever was there. Returns whether it is stored.
    virtual bool add(const std::string& account, const Bytes& secret) = 0;
    // The secret under account; absent when there is none or the store cannot be read.
    virtual std::optional<Bytes> get(const std::string& account) = 0;
    // Deletes the secret under account. True when nothing is left under it afterwards, including
    // when there was nothing to begin with.
    virtual bool remove(const std::string& account) = 0;
    // Every account that holds a secret, for finding secrets that nothing refers to any more;
    // absent when the store cannot list them (locked, not answering, or not supported).
    virtual std::optional<std::vector<std::string>> accounts() { return std::nullopt; }
    // A short name for diagnostics, e.g. "Secret Service (libsecret)". Never contains a secret.
    virtual std::string describe() const = 0;
};

}  // namespace kestrovane
