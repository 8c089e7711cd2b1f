#pragma once

// Texts a phone can be told about scenes and schedules. Kept beside the scenes until they join the
// other phone-facing texts; like those, they never change once phones have seen them.

namespace kestrovane::SceneText {

// sceneApply, sceneDelete or a rename named a scene that is not saved.
inline constexpr const char* kNoSuchScene = "その場面はありません";
// A scene name that is empty or longer than 40 characters after trimming, or holds control characters.
inline constexpr const char* kBadSceneName = "場面の名前は1〜40文字にしてください";
// A rename to a name another scene already has.
inline constexpr const char* kSceneNameTaken = "その名前の場面はもうあります";
// The settings file could not be written: nothing changed.
inline constexpr const char* kSceneNotStored = "場面を保存できませんでした";

}  // namespace kestrovane::SceneText
