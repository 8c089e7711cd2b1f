#include "scenes/scene.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "protocol/error_texts.h"

namespace kestrovane {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxNameCharacters = 40;

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Code points of valid UTF-8 without control characters; absent otherwise.
std::optional<std::size_t> countCharacters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            length = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
        i += length;
        ++count;
    }
    return count;
}

bool hasFeature(const DisplayState& display, std::int64_t code) {
    return std::any_of(display.features.begin(), display.features.end(),
                       [code](const VCPFeature& f) { return f.code == code; });
}

json toJson(const Scene& scene) {
    json monitors = json::object();
    for (const auto& [id, values] : scene.monitors) {
        json v = json::object();
        for (const auto& [code, value] : values) v[std::to_string(code)] = value;
        monitors[id] = std::move(v);
    }
    json out = {{"name", scene.name}, {"monitors", std::move(monitors)}};
    if (scene.volume) out["volume"] = *scene.volume;
    if (scene.muted) out["muted"] = *scene.muted;
    return out;
}

std::optional<std::int64_t> codeOf(const std::string& text) {
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    const std::int64_t code = std::stoll(text);
    if (code > 0xFF || std::to_string(code) != text) return std::nullopt;
    return code;
}

std::optional<Scene> sceneFromJson(const json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto name = j.find("name");
    const auto monitors = j.find("monitors");
    if (name == j.end() || !name->is_string() || monitors == j.end() || !monitors->is_object()) return std::nullopt;
    Scene scene;
    const auto kept = sceneName(name->get<std::string>());
    if (!kept || *kept != name->get<std::string>()) return std::nullopt;
    scene.name = *kept;
    for (const auto& [id, values] : monitors->items()) {
        if (!values.is_object()) return std::nullopt;
        Scene::Values& out = scene.monitors[id];
        for (const auto& [codeText, value] : values.items()) {
            const auto code = codeOf(codeText);
            if (!code || !value.is_number_integer()) return std::nullopt;
            const auto v = value.get<std::int64_t>();
            if (v < 0 || v > 0xFFFF) return std::nullopt;
            out[*code] = v;
        }
    }
    if (const auto volume = j.find("volume"); volume != j.end()) {
        if (!volume->is_number_integer()) return std::nullopt;
        scene.volume = std::clamp<std::int64_t>(volume->get<std::int64_t>(), 0, 100);
    }
    if (const auto muted = j.find("muted"); muted != j.end()) {
        if (!muted->is_boolean()) return std::nullopt;
        scene.muted = muted->get<bool>();
    }
    return scene;
}

}  // namespace

std::optional<std::string> sceneName(std::string_view raw) {
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && isSpace(static_cast<unsigned char>(raw[begin]))) ++begin;
    while (end > begin && isSpace(static_cast<unsigned char>(raw[end - 1]))) --end;
    const std::string_view name = raw.substr(begin, end - begin);
    const auto characters = countCharacters(name);
    if (!characters || *characters == 0 || *characters > kMaxNameCharacters) return std::nullopt;
    return std::string(name);
}

Scene captureScene(std::string name, const std::vector<DisplayState>& displays, bool withInputs,
                   std::optional<std::int64_t> volume, std::optional<bool> muted) {
    Scene scene;
    scene.name = std::move(name);
    scene.volume = volume;
    scene.muted = muted;
    for (const DisplayState& display : displays) {
        Scene::Values values;
        for (const std::int64_t code : kSceneCodes) {
            const auto value = display.value(code);
            if (value && hasFeature(display, code)) values[code] = *value;
        }
        // The input source is often missing from capability strings; a value read is enough.
        if (withInputs) {
            if (const auto input = display.value(0x60)) values[0x60] = *input & 0xFF;
        }
        if (!values.empty()) scene.monitors[display.id] = std::move(values);
    }
    return scene;
}

std::string encodeScenes(const std::vector<Scene>& scenes) {
    json out = json::array();
    for (const Scene& scene : scenes) out.push_back(toJson(scene));
    return out.dump();
}

std::optional<std::vector<Scene>> decodeScenes(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<Scene> scenes;
    for (const json& entry : doc) {
        auto scene = sceneFromJson(entry);
        if (!scene) return std::nullopt;
        const bool duplicate =
            std::any_of(scenes.begin(), scenes.end(), [&](const Scene& s) { return s.name == scene->name; });
        if (duplicate) return std::nullopt;
        scenes.push_back(std::move(*scene));
    }
    return scenes;
}

SceneBook::SceneBook(Defaults& defaults) : defaults_(defaults) {
    const auto data = defaults_.data(kKey);
    const bool present = defaults_.contains(kKey);
    if (!present) return;
    std::optional<std::vector<Scene>> scenes;
    if (data) scenes = decodeScenes(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (scenes) {
        scenes_ = std::move(*scenes);
        return;
    }
    // Kept under a key of its own before the next save can replace it; an earlier copy is not
    // overwritten, so the first damage found stays for whoever looks into it.
    if (!defaults_.contains(kUnreadableKey)) {
        if (auto value = defaults_.value(kKey)) {
            if (auto* bytes = std::get_if<Bytes>(&*value)) {
                defaults_.setData(kUnreadableKey, *bytes);
            } else if (auto* text = std::get_if<std::string>(&*value)) {
                defaults_.setString(kUnreadableKey, *text);
            }
        }
    }
    say(std::string("files: the saved scenes cannot be read; kept as \"") + kUnreadableKey + "\", starting with none",
        Priority::warning);
}

std::vector<std::string> SceneBook::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(scenes_.size());
    for (const Scene& scene : scenes_) names.push_back(scene.name);
    return names;
}

std::vector<Scene>::const_iterator SceneBook::findLocked(std::string_view name) const {
    return std::find_if(scenes_.begin(), scenes_.end(), [name](const Scene& s) { return s.name == name; });
}

std::optional<Scene> SceneBook::find(std::string_view name) const {
    const auto kept = sceneName(name);
    if (!kept) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = findLocked(*kept);
    if (it == scenes_.end()) return std::nullopt;
    return *it;
}

SceneBook::Result SceneBook::store(std::vector<Scene> next) {
    const std::string text = encodeScenes(next);
    if (!defaults_.setData(kKey, Bytes(text.begin(), text.end()))) return Result::notStored;
    scenes_ = std::move(next);
    return Result::ok;
}

SceneBook::Result SceneBook::save(Scene scene) {
    const auto name = sceneName(scene.name);
    if (!name) return Result::badName;
    scene.name = *name;
    std::lock_guard lock(mutex_);
    std::vector<Scene> next = scenes_;
    const auto it = std::find_if(next.begin(), next.end(), [&](const Scene& s) { return s.name == scene.name; });
    if (it != next.end()) {
        *it = std::move(scene);
    } else {
        next.push_back(std::move(scene));
    }
    return store(std::move(next));
}

SceneBook::Result SceneBook::rename(std::string_view from, std::string_view to) {
    const auto oldName = sceneName(from);
    const auto newName = sceneName(to);
    if (!newName) return Result::badName;
    std::lock_guard lock(mutex_);
    if (!oldName || findLocked(*oldName) == scenes_.end()) return Result::notFound;
    if (*oldName == *newName) return Result::ok;
    if (findLocked(*newName) != scenes_.end()) return Result::nameTaken;
    std::vector<Scene> next = scenes_;
    for (Scene& scene : next) {
        if (scene.name == *oldName) scene.name = *newName;
    }
    return store(std::move(next));
}

SceneBook::Result SceneBook::remove(std::string_view name) {
    const auto kept = sceneName(name);
    std::lock_guard lock(mutex_);
    if (!kept || findLocked(*kept) == scenes_.end()) return Result::notFound;
    std::vector<Scene> next = scenes_;
    next.erase(std::remove_if(next.begin(), next.end(), [&](const Scene& s) { return s.name == *kept; }), next.end());
    return store(std::move(next));
}

const char* SceneBook::describe(Result result) {
    switch (result) {
        case Result::ok:
            return "";
        case Result::badName:
            return ErrorText::kBadSceneName;
        case Result::notFound:
            return ErrorText::kNoSuchScene;
        case Result::nameTaken:
            return ErrorText::kSceneNameTaken;
        case Result::notStored:
            return ErrorText::kSceneNotStored;
    }
    return ErrorText::kSceneNotStored;
}

}  // namespace kestrovane
