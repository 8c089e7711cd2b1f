/*
 * Holds the secrets in a map in memory and mirrors the whole map to one JSON document. The
 * constructor reads that document once; afterwards lookups and listings answer from memory, while
 * a change is made on a copy, written out in full, and swapped in only if the write succeeded.
 * Each public call that touches the map holds mutex_ from start to end, and saveLocked relies on
 * its caller for that.
 */
#include "pairing/file_secret_store.h"

#include <nlohmann/json.hpp>

#include "platform/defaults.h"

namespace kestrovane {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
constexpr int kFormat = 1;
constexpr std::string_view kWhat = "secrets";
}  // namespace

std::optional<std::map<std::string, Bytes>> FileSecretStore::parse(std::string_view text) {
    // With exceptions switched off, a syntax error comes back as a discarded value instead of a
    // throw.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto format = doc.find("format");
    const auto secrets = doc.find("secrets");
    if (format == doc.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat)
        return std::nullopt;
    if (secrets == doc.end() || !secrets->is_object()) return std::nullopt;
    std::map<std::string, Bytes> out;
    for (const auto& [account, value] : secrets->items()) {
        // One bad entry refuses the whole document. Skipping it would load a partial map, and the
        // next save would then drop that entry from the file for good.
        if (!value.is_string()) return std::nullopt;
        auto bytes = base64Decode(value.get<std::string>());
        if (!bytes) return std::nullopt;
        out.emplace(account, std::move(*bytes));
    }
    return out;
}

std::string FileSecretStore::serialize(const std::map<std::string, Bytes>& secrets) {
    json doc = json::object();
    doc["format"] = kFormat;
    // Created even when there are no secrets, because parse refuses a document without this
    // object.
    json& out = doc["secrets"] = json::object();
    for (const auto& [account, secret] : secrets) out[account] = base64Encode(secret);
    return doc.dump(2) + "\n";
}

FileSecretStore::FileSecretStore(fs::path file) : file_(std::move(file)) {
    removeStaleTemporaries(file_);
    const PrivateFileRead read = readPrivateFile(file_);
    if (read.status == PrivateFileRead::Status::missing) return;  // no file yet: no secrets
    std::optional<std::map<std::string, Bytes>> parsed;
    std::string reason = read.reason;
    if (read.status == PrivateFileRead::Status::ok) {
        parsed = parse(read.bytes);
        reason = "not a secrets file";
    }
    if (parsed) {
        secrets_ = std::move(*parsed);
        return;
    }
    // Losing the file would unpair every phone in it: keep it for the user to inspect, and
    // refuse to write over it when it cannot even be moved.
    writable_ = keepAside(file_, kWhat, reason).has_value();
}

bool FileSecretStore::saveLocked(const std::map<std::string, Bytes>& secrets) {
    return writable_ && writeFileAtomically(file_, serialize(secrets));
}

bool FileSecretStore::add(const std::string& account, const Bytes& secret) {
    std::lock_guard lock(mutex_);
    auto next = secrets_;
    next[account] = secret;
    // Only what reached the disk counts as stored; memory follows the file.
    if (!saveLocked(next)) return false;
    secrets_ = std::move(next);
    return true;
}

std::optional<Bytes> FileSecretStore::get(const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(account);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
}

bool FileSecretStore::remove(const std::string& account) {
    std::lock_guard lock(mutex_);
    // Nothing to delete counts as success and writes nothing, so this holds even when writable_ is
    // false.
    if (secrets_.find(account) == secrets_.end()) return true;
    auto next = secrets_;
    next.erase(account);
    if (!saveLocked(next)) return false;
    secrets_ = std::move(next);
    return true;
}

// The list is present even when it is empty; the map's order makes it sorted and free of
// duplicates.
std::optional<std::vector<std::string>> FileSecretStore::accounts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(secrets_.size());
    for (const auto& [account, secret] : secrets_) out.push_back(account);
    return out;
}

std::string FileSecretStore::describe() const {
    return "file " + file_.string();
}

}  // namespace kestrovane
