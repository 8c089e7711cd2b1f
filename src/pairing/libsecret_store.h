#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "pairing/secret_store.h"

namespace kestrovane {

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one item
// per account in the default collection, with the attributes "service" (kPairKeyService) and
// "account". Calls block until the service answers; run them off the main thread. libsecret itself
// is loaded on the first call to available(); without it the service counts as absent.
class LibsecretStore final : public SecretStore {
public:
    // The pair keys: items of this program's own schema.
    LibsecretStore();
    // Items the user stores with other tools (`secret-tool store service S account A`), which
    // carry no schema name: every item with these two attributes counts, whoever stored it.
    struct ForeignItems {};
    LibsecretStore(ForeignItems, std::string service, std::string label);

    // Whether a Secret Service with a default collection answers on the session bus. Returns
    // false at once when there is no session bus, and waits at most a few seconds otherwise.
    static bool available();

    bool add(const std::string& account, const Bytes& secret) override;
    std::optional<Bytes> get(const std::string& account) override;
    std::optional<std::vector<std::string>> accounts() override;
    bool remove(const std::string& account) override;
    std::string describe() const override;

private:
    const std::string schemaName_;
    const bool matchSchemaName_;
    const std::string service_;
    const std::string label_;
    const std::string what_;
    std::mutex mutex_;
};

}  // namespace kestrovane
