#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults.h"
#include "protocol/wire.h"

namespace kestrovane {

// A named set of values to put the monitors and the computer in at once ("Work", "Movie",
// "Night"): per monitor id, values for its continuous and listed controls, optionally its input
// source, and the computer's volume and mute.
struct Scene {
    using Values = std::map<std::int64_t, std::int64_t>;  // VCP code -> value

    std::string name;
    std::map<std::string, Values> monitors;  // monitor id -> values
    std::optional<std::int64_t> volume;      // the computer's output volume, percent
    std::optional<bool> muted;

    friend bool operator==(const Scene&, const Scene&) = default;
};

// The controls a scene carries besides the input source: brightness, contrast, speaker volume,
// sharpness, colour preset and picture mode.
inline constexpr std::array<std::int64_t, 6> kSceneCodes{0x10, 0x12, 0x62, 0x87, 0x14, 0xDC};

// The name as it is kept: trimmed of white space at both ends, 1-40 characters (code points), no
// control characters, valid UTF-8. Absent when the name cannot be one.
std::optional<std::string> sceneName(std::string_view raw);

// The current values as a scene: of each display, the scene controls it lists that have a value,
// and its input source when `withInputs` is set and one was read.
Scene captureScene(std::string name, const std::vector<DisplayState>& displays, bool withInputs,
                   std::optional<std::int64_t> volume, std::optional<bool> muted);

// The stored form: a compact JSON array of scenes in saved order,
// [{"name":"Work","monitors":{"<id>":{"16":70,"18":50}},"volume":30,"muted":false}].
std::string encodeScenes(const std::vector<Scene>& scenes);
// Absent when the text is not such an array; entries that are not scenes make the whole text
// unreadable rather than being dropped one by one, so nothing is lost silently on the next save.
std::optional<std::vector<Scene>> decodeScenes(std::string_view text);

// The saved scenes, in the settings file under "scenes" (written at once through Defaults, which
// replaces the file atomically). Safe from any thread.
//
// A "scenes" entry that cannot be read is copied to "scenes.unreadable" before anything replaces
// it, and the book starts empty.
class SceneBook {
public:
    static constexpr const char* kKey = "scenes";
    static constexpr const char* kUnreadableKey = "scenes.unreadable";

    enum class Result { ok, badName, notFound, nameTaken, notStored };

    explicit SceneBook(Defaults& defaults);

    SceneBook(const SceneBook&) = delete;
    SceneBook& operator=(const SceneBook&) = delete;

    // Names in saved order.
    std::vector<std::string> names() const;
    std::optional<Scene> find(std::string_view name) const;

    // Saves a scene under its (trimmed) name: a scene of that name is replaced where it stands,
    // a new one goes to the end. Also how a scene's values are edited without applying them.
    Result save(Scene scene);
    Result rename(std::string_view from, std::string_view to);
    Result remove(std::string_view name);

    // The user-facing text of a result other than ok (empty for ok).
    static const char* describe(Result result);

private:
    Result store(std::vector<Scene> next);
    std::vector<Scene>::const_iterator findLocked(std::string_view name) const;

    Defaults& defaults_;
    mutable std::mutex mutex_;
    std::vector<Scene> scenes_;
};

}  // namespace kestrovane
