#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pairing/secret_store.h"

namespace kestrovane {

// Secrets in one JSON file (mode 0600, replaced atomically), for computers without a Secret
// Service. Accounts are keys inside the file and never become part of a path, so a phone's id
// cannot steer where anything is written.
//
// A file that cannot be read is moved aside (one line on standard output) and the store starts
// empty. If even that fails the file is left alone and every add fails, so it is never
// overwritten.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path file);

    bool add(const std::string& account, const Bytes& secret) override;
    std::optional<Bytes> get(const std::string& account) override;
    std::optional<std::vector<std::string>> accounts() override;
    bool remove(const std::string& account) override;
    std::string describe() const override;

    // The file format; absent when text is not a secrets document. Exposed for tests and fuzzing.
    static std::optional<std::map<std::string, Bytes>> parse(std::string_view text);
    static std::string serialize(const std::map<std::string, Bytes>& secrets);

private:
    bool saveLocked(const std::map<std::string, Bytes>& secrets);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> secrets_;
    bool writable_ = true;
};

}  // namespace kestrovane
