#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.h"

namespace kestrovane {

// The user-defaults store: typed values under string keys, kept in one JSON file. Every change is
// written at once by atomic replace (temporary file, fsync, rename), so a crash leaves either the
// old or the new file. Safe to use from any thread.
//
// A file that cannot be read is never silently overwritten: it is moved aside and a line on
// standard output says where it went.
class Defaults {
public:
    using Value = std::variant<std::string, std::int64_t, bool, Bytes>;

    explicit Defaults(std::filesystem::path file);

    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    // Each getter gives the value only when the key holds a value of that type.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<Value> value(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Each setter returns whether the change reached the disk. A change that did not is undone in
    // memory too, so that the getters always give what the file holds.
    bool setString(std::string_view key, std::string value);
    bool setInteger(std::string_view key, std::int64_t value);
    bool setBool(std::string_view key, bool value);
    bool setData(std::string_view key, Bytes value);
    bool remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }
    // True when a file was found at start but could not be used (and was moved aside): what the
    // settings should have said is unknown, so nobody should conclude anything from a missing key.
    bool lostAtLoad() const { return keptAside_; }

    // Parse the file format; absent when the text is not a defaults document. Exposed for the
    // loader's fuzzer and tests.
    static std::optional<std::map<std::string, Value, std::less<>>> parse(std::string_view text);
    static std::string serialize(const std::map<std::string, Value, std::less<>>& values);

private:
    bool put(std::string_view key, Value value);
    bool saveLocked();
    void load();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    bool keptAside_ = false;
};

// Writes bytes to path by atomic replace: a temporary file beside it (mode 0600), fsync, rename,
// fsync of the folder. Creates the folder (0700) when missing. Returns false on any failure,
// leaving the old file in place.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Deletes the temporary files writeFileAtomically leaves beside path when the process dies between
// creating one and renaming it. They may hold secrets the real file no longer has. Call it before
// the first write of this process: a concurrent writer on the same file would see its write fail.
void removeStaleTemporaries(const std::filesystem::path& path);

// What readPrivateFile found at a path.
struct PrivateFileRead {
    enum class Status { missing, ok, unreadable };
    Status status = Status::missing;
    std::string bytes;   // the content when ok
    std::string reason;  // why it cannot be used when unreadable
};

// The most a settings or secrets file may hold; anything bigger is not one of ours.
inline constexpr std::size_t kMaxPrivateFileBytes = 16u << 20;

// Reads one of the helper's own files without following a symbolic link and without blocking: a
// link, a FIFO, a device, a folder or a file larger than maxBytes is reported unreadable (with the
// reason) rather than read, so nobody who can plant a file there can hang or exhaust the helper.
PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes = kMaxPrivateFileBytes);

// Makes dir (and what is missing above it) and leaves it readable by its owner only. A folder that
// exists with wider permissions is narrowed when it is ours; otherwise a line on standard output
// says that it is not private and why that matters. Returns whether it is private afterwards.
bool ensurePrivateFolder(const std::filesystem::path& dir);

// Moves an unreadable file aside (name + ".unreadable-<UTC time>") and says so on standard
// output. Returns the new path, or nothing when even that failed.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path, std::string_view what,
                                               std::string_view reason);

}  // namespace kestrovane
