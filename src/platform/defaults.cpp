/*
 * Keeps typed settings in a map and mirrors them to one JSON file, with the helpers for private
 * files that this needs. Construction clears leftover temporaries, reads the file and parses it; a
 * file that cannot be used is moved aside and the map starts empty. After that, reads are served
 * from memory, while each change rewrites the whole file and is rolled back if the write fails.
 * One mutex covers the map and the saving, so memory and disk change together as seen by other
 * threads.
 */
#include "platform/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/log.h"

namespace kestrovane {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// parse refuses a document with any other number, and load then moves that file aside, so raising
// this needs a way to read the old format.
constexpr int kFormat = 1;

// write may accept fewer bytes than it was given, so the loop advances by what was taken until
// nothing is left. An interruption by a signal is retried and not counted as a failure.
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The checks are made on the open descriptor and not on the path, so the file examined is the file
// read even if the path is replaced meanwhile. Only ENOENT counts as missing; any other failure to
// open is unreadable, which load treats quite differently.
PrivateFileRead readPrivateFile(const fs::path& path, std::size_t maxBytes) {
    PrivateFileRead result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return result;
        result.status = PrivateFileRead::Status::unreadable;
        result.reason =
            error == ELOOP ? "a symbolic link, not a file" : std::string("cannot be opened: ") + std::strerror(error);
        return result;
    }
    struct stat st {};
    // Assumes failure from here on: the branches below only fill in a reason, and a complete read
    // alone turns the status to ok.
    result.status = PrivateFileRead::Status::unreadable;
    if (::fstat(fd, &st) != 0) {
        result.reason = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result.reason = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        result.reason = "larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        // The size may change under us: read at most one byte past the limit to notice.
        std::string bytes;
        // The spare byte lets a file of unchanged size end with a read of 0 before the buffer is
        // full. A full buffer therefore means that the file has grown.
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t got = 0;
        bool failed = false;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            // Doubles the buffer but stops one byte past the limit. With maxBytes 100 and a file
            // first seen at 10 bytes, the sizes run 11, 22, 44, 88, 101; filling the last makes
            // got 101, which ends the loop and is reported as too large.
            if (got == bytes.size() && got <= maxBytes) bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
        }
        if (failed) {
            result.reason = std::string("cannot be read: ") + std::strerror(errno);
        } else if (got > maxBytes) {
            result.reason = "larger than " + std::to_string(maxBytes) + " bytes";
        } else {
            bytes.resize(got);
            result.bytes = std::move(bytes);
            result.status = PrivateFileRead::Status::ok;
        }
    }
    ::close(fd);
    return result;
}

bool ensurePrivateFolder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            say("files: the folder " + dir.string() + " cannot be made: " + ec.message());
            return false;
        }
    }
    // A folder just created goes through this check too, because the mode it received depends on
    // the umask.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        say("files: " + dir.string() + " is not a folder");
        return false;
    }
    // Tests the group and other permission bits: 0700 passes at once, while 0750 leaves 050 and
    // has to be narrowed first.
    if ((st.st_mode & 077) == 0) return true;
    if (st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) == 0) return true;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    say("files: the folder " + dir.string() + " is not private (mode " + mode +
        ") and cannot be made so: other users can see which phones are paired and may replace files in it");
    return false;
}

bool writeFileAtomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return false;
        ::chmod(dir.c_str(), 0700);
    }
    // The temporary file sits in the target's own folder because rename replaces a file atomically
    // only within one file system. The leading dot and six-character ending are also what
    // removeStaleTemporaries looks for, so the two must change together.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string tmpl = (dir / name).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // The content has to reach the disk before the rename; otherwise a crash could leave the real
    // name pointing at an incomplete file.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands on the left so that it runs even when an earlier step has failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    // The rename is a change to the folder, which needs its own fsync to last through a power
    // loss.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

void removeStaleTemporaries(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = "." + path.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exactly what writeFileAtomically's mkstemp pattern makes, nothing else of the user's.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        // For "a.json" this accepts ".a.json.x7Kq2B" but not ".a.json.backup-1", whose ending is
        // too long, nor ".a.json.old_01", whose ending has an underscore.
        const bool random = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                        [](unsigned char c) { return std::isalnum(c) != 0; });
        std::error_code typeError;
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately.
        if (random && it->is_regular_file(typeError) && !it->is_symlink(typeError)) {
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    }
}

std::optional<fs::path> keepAside(const fs::path& path, std::string_view what, std::string_view reason) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path aside = path;
    aside += std::string(".unreadable-") + stamp;
    // The stamp is only exact to the second. A counter is added when the name is taken, because
    // rename would replace the file kept earlier.
    for (int i = 1; fs::exists(aside); ++i) {
        aside = path;
        aside += std::string(".unreadable-") + stamp + "-" + std::to_string(i);
    }
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        say(std::string(what) + ": " + path.string() + " cannot be read (" + std::string(reason) +
                ") and could not be moved aside: " + ec.message(),
            Priority::error);
        return std::nullopt;
    }
    say(std::string(what) + ": " + path.string() + " cannot be read (" + std::string(reason) + "); kept as " +
            aside.string() + ", starting empty",
        Priority::warning);
    return aside;
}

// All or nothing: a single value of an unsupported kind, such as null, 1.5 or an array, refuses
// the whole document, so the caller never gets a partial set. Malformed JSON yields a discarded
// value here instead of an exception.
std::optional<std::map<std::string, Defaults::Value, std::less<>>> Defaults::parse(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto format = doc.find("format");
    const auto values = doc.find("values");
    if (format == doc.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat)
        return std::nullopt;
    if (values == doc.end() || !values->is_object()) return std::nullopt;
    std::map<std::string, Value, std::less<>> out;
    for (const auto& [key, v] : values->items()) {
        if (v.is_string()) {
            out.emplace(key, v.get<std::string>());
        } else if (v.is_boolean()) {
            out.emplace(key, v.get<bool>());
        } else if (v.is_number_integer()) {
            // Bytes are stored as an object with the single member "data", which keeps them
            // distinct from a string that happens to look like Base64.
            out.emplace(key, v.get<std::int64_t>());
        } else if (v.is_object() && v.size() == 1 && v.contains("data") && v["data"].is_string()) {
            auto bytes = base64Decode(v["data"].get<std::string>());
            if (!bytes) return std::nullopt;
            out.emplace(key, std::move(*bytes));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Writes the form that parse reads back, so a new alternative in Value needs a branch in both.
std::string Defaults::serialize(const std::map<std::string, Value, std::less<>>& values) {
    json doc = json::object();
    doc["format"] = kFormat;
    json& out = doc["values"] = json::object();
    for (const auto& [key, v] : values) {
        std::visit(
            [&, k = key](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Bytes>) {
                    out[k] = json{{"data", base64Encode(x)}};
                } else {
                    out[k] = x;
                }
            },
            v);
    }
    return doc.dump(2) + "\n";
}

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    load();
}

// Runs only from the constructor, before another thread can use the object, and so takes no lock.
// Leftovers are removed first, while this object cannot yet have a write of its own under way.
void Defaults::load() {
    removeStaleTemporaries(file_);
    const PrivateFileRead read = readPrivateFile(file_);
    if (read.status == PrivateFileRead::Status::missing) return;  // no file yet: empty settings
    // A file that was read but does not parse ends up on the same path as one that could not be
    // read; only the reason differs.
    auto parsed = read.status == PrivateFileRead::Status::ok ? parse(read.bytes) : std::nullopt;
    if (!parsed) {
        keptAside_ = true;
        keepAside(file_, "defaults", read.status == PrivateFileRead::Status::ok ? "not a settings file" : read.reason);
        return;
    }
    values_ = std::move(*parsed);
}

// Hands out a copy made under the lock, so the result stays valid when another thread changes or
// removes the key.
std::optional<Defaults::Value> Defaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool Defaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

namespace {
// Does no conversion: a stored integer 1 read as a boolean gives nothing, just as a missing key
// does.
template <typename T>
std::optional<T> pick(const std::optional<Defaults::Value>& v) {
    if (!v) return std::nullopt;
    if (const T* x = std::get_if<T>(&*v)) return *x;
    return std::nullopt;
}
}  // namespace

std::optional<std::string> Defaults::string(std::string_view key) const {
    return pick<std::string>(value(key));
}
std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    return pick<std::int64_t>(value(key));
}
std::optional<bool> Defaults::boolean(std::string_view key) const {
    return pick<bool>(value(key));
}
std::optional<Bytes> Defaults::data(std::string_view key) const {
    return pick<Bytes>(value(key));
}

bool Defaults::setString(std::string_view key, std::string v) {
    return put(key, std::move(v));
}
bool Defaults::setInteger(std::string_view key, std::int64_t v) {
    return put(key, v);
}
bool Defaults::setBool(std::string_view key, bool v) {
    return put(key, v);
}
bool Defaults::setData(std::string_view key, Bytes v) {
    return put(key, std::move(v));
}

// A failed atomic replace leaves the old file, and memory goes back to match it: a value that did
// not reach the disk is never read back as if it had, nor written later by another key's save
// after its caller was told it failed.
bool Defaults::put(std::string_view key, Value v) {
    // Held through the disk write as well, so two saves cannot overtake each other and leave the
    // older map in the file.
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Stays empty for a new key, which tells the rollback below to erase the entry instead of
    // restoring a value.
    std::optional<Value> before;
    if (it == values_.end()) {
        it = values_.emplace(std::string(key), std::move(v)).first;
    } else {
        before = std::exchange(it->second, std::move(v));
    }
    if (saveLocked()) return true;
    if (before) {
        it->second = std::move(*before);
    } else {
        values_.erase(it);
    }
    return false;
}

bool Defaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    // An absent key counts as success and the file is not rewritten.
    if (it == values_.end()) return true;
    // Keeps the entry alive outside the map, so a failed save can put the same node back without
    // allocating or copying.
    auto node = values_.extract(it);
    if (saveLocked()) return true;
    values_.insert(std::move(node));
    return false;
}

// The caller must already hold mutex_; locking it again here would deadlock, as it is not
// recursive.
bool Defaults::saveLocked() {
    return writeFileAtomically(file_, serialize(values_));
}

}  // namespace kestrovane
