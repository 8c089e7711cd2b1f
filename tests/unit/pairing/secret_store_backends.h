#pragma once

// The SecretStore backends the store tests run against: the file store always, the Secret
// Service only inside a keyring session (scripts/services/with-keyring sets
// KESTROVANE_TEST_KEYRING=1 once the keyring answers).

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pairing/file_secret_store.h"
#include "pairing/libsecret_store.h"
#include "platform/bytes.h"
#include "support/temp_dir.h"

namespace kestrovane {

// A prefix that no other run uses, so tests against a real keyring never meet leftovers.
inline std::string uniqueAccountPrefix() {
    unsigned char b[6];
    if (RAND_bytes(b, sizeof b) != 1) ADD_FAILURE() << "no random bytes";
    return "kv-test-" + base64Encode(b, sizeof b) + "-";
}

class FileBackend {
public:
    static constexpr const char* kName = "File";
    FileBackend() : store_(dir_ / "data" / "secrets.json") {}
    std::optional<std::string> unavailable() const { return std::nullopt; }
    SecretStore& store() { return store_; }

private:
    test::TempDir dir_;
    FileSecretStore store_;
};

class LibsecretBackend {
public:
    static constexpr const char* kName = "Libsecret";
    LibsecretBackend() {
        if (!requested()) return;
        // The runner promised a keyring: one that does not answer is a failure, not a skip.
        static const bool answers = LibsecretStore::available();
        EXPECT_TRUE(answers) << "KESTROVANE_TEST_KEYRING=1 but no Secret Service answers";
    }
    std::optional<std::string> unavailable() const {
        if (requested()) return std::nullopt;
        return "no Secret Service in this run; run under scripts/services/with-keyring to test the keyring";
    }
    SecretStore& store() { return store_; }

private:
    static bool requested() {
        const char* flag = std::getenv("KESTROVANE_TEST_KEYRING");
        return flag != nullptr && std::string(flag) == "1";
    }
    LibsecretStore store_;
};

struct BackendName {
    template <typename T>
    static std::string GetName(int) {
        return T::kName;
    }
};

}  // namespace kestrovane
