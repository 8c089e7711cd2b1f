#pragma once

// Every text a phone can receive as the message of a refused request or an "error" envelope, with
// the English that readers who are not Japanese see beside it (on the page, the terminal and
// kestrovane-remote). Phones show the Japanese as it is, and some match on it, so it never changes
// and the English never goes on the wire. Code and tests take both from here; the page's table is
// written from this list at build time (tools/page_tables), so a text added here reaches the page
// with its English.

#include <string>
#include <string_view>

#include "platform/language.h"

// One entry per text: its constant, the Japanese as phones receive it, the English.
// clang-format off
#define KESTROVANE_PHONE_TEXTS(X)                                                                                     \
    /* Dispatch and authentication. */                                                                              \
    X(kUnknownType, "知らない種類です", "Unknown kind of message")                                                 \
    X(kKeyLoading, "鍵を読み込み中です。少し待ってからもう一度送ってください",                                     \
      "The keys are still loading; wait a moment and send again")                                                  \
    X(kPairAgain, "組み合わせからやり直してください", "Pair this device again")                                    \
    X(kBadSignature, "署名が合いません", "The signature does not match")                                           \
    X(kClockSkew, "時計が大きくずれています", "The clocks differ too much")                                        \
    X(kReplayed, "同じ命令が二度届きました", "The same request arrived twice")                                     \
    X(kUnreadableCommand, "命令が読めません", "The request could not be read")                                     \
    /* A request whose handling failed inside the helper (the random source, say). */                              \
    X(kCouldNotServe, "Mac 側で処理できませんでした", "The computer could not handle the request")                 \
    /* Pairing. */                                                                                                  \
    X(kPairIncomplete, "組み合わせの情報が足りません", "The pairing request is incomplete")                        \
    X(kPairRefused, "Mac で許可されませんでした", "Not approved on the computer")                                  \
    /* Pairing requests from one address came one after another, each replacing the last before the             \
       owner could read its code: that address is not heard for a while. */                                       \
    X(kPairMuted, "組み合わせの要求が続いたため、しばらく受け付けません",                                          \
      "Too many pairing requests came one after another; none are taken for a while")                              \
    /* Commands. */                                                                                                 \
    X(kMissingValue, "値が足りません", "A value is missing")                                                       \
    X(kUnknownCommand, "知らない命令です", "Unknown command")                                                      \
    /* "rollKey" could not store the next key: the phone keeps the key it has, which still works. */               \
    X(kKeyNotRolled, "鍵を新しくできませんでした。今の鍵のまま続けます",                                           \
      "The key could not be renewed; the current one stays in use")                                               \
    /* The remembered input lives only in the settings file; a phone must not believe it was kept. */             \
    X(kMacInputNotSaved, "Mac の入力を保存できませんでした", "The computer's input could not be saved")            \
    X(kVolumeUnavailable, "この出力先は Mac から音量を変えられません",                                             \
      "The volume of this output cannot be changed from the computer")                                             \
    X(kMuteUnavailable, "この出力先は消音に対応していません", "This output cannot be muted")                       \
    X(kKeepAwakeFailed, "画面を消さない設定にできませんでした", "The displays could not be kept awake")            \
    X(kDisplaySleepFailed, "この画面は Mac から消せません", "The computer cannot turn these displays off")         \
    /* Monitors. */                                                                                                 \
    X(kMonitorNotFound, "モニターが見つかりません", "Monitor not found")                                           \
    X(kMonitorUnsupported, "このモニターはその設定に対応していません", "This monitor does not support that setting") \
    X(kMonitorValueOutOfRange, "このモニターはその値に対応していません", "This monitor does not support that value") \
    X(kMonitorNoReply, "モニターから応答がありません", "The monitor does not answer")                              \
    /* A write the monitor acknowledged, but a read-back shows it kept its own value. */                          \
    X(kMonitorKeptItsValue, "モニターがこの値を受け付けませんでした", "The monitor did not take this value")       \
    /* Not a message: the name of a laptop's built-in panel in "displays". One fixed text, since every phone   \
       and the settings share one state whatever language each reads; Japanese, as every text the helper     \
       writes on the wire; shells show the English by the display's "backlight-" id. */                      \
    X(kBuiltInDisplayName, "内蔵ディスプレイ", "Built-in display")                                                \
    /* Why a display carries "status":"noReply": it stopped answering, and is asked again at the next            \
       refresh (also after a monitor is plugged in or the computer wakes). */                                      \
    X(kMonitorStoppedAnswering, "モニターが応答しなくなりました。更新すると再試行します",                          \
      "The monitor stopped answering; it is asked again at the next refresh")                                     \
    /* Scenes: a name that is not saved; one empty, over 40 characters or with control characters after          \
       trimming; a rename to a name taken; the settings file could not be written (nothing changed). */          \
    X(kNoSuchScene, "その場面はありません", "There is no such scene")                                              \
    X(kBadSceneName, "場面の名前は1〜40文字にしてください", "A scene name must be 1 to 40 characters")             \
    X(kSceneNameTaken, "その名前の場面はもうあります", "A scene with that name already exists")                   \
    X(kSceneNotStored, "場面を保存できませんでした", "The scene could not be saved")                               \
    /* A scene was applied, but some of its monitors are not connected: they were left out. */                    \
    X(kSceneMonitorsSkipped, "つながっていないモニターは飛ばしました",                                             \
      "Monitors that are not connected were skipped")                                                             \
    /* setAll: the share is not 0-100. */                                                                           \
    X(kPercentOutOfRange, "0〜100 の値にしてください", "Use a value from 0 to 100")                               \
    /* scheduleAdd and scheduleDelete: a rule that cannot be one, no such rule, or the file not written. */        \
    X(kBadScheduleRule, "その予定は設定できません", "That schedule rule is not valid")                             \
    X(kNoSuchScheduleRule, "その予定はありません", "There is no such schedule rule")                               \
    X(kScheduleNotStored, "予定を保存できませんでした", "The schedule could not be saved")
// clang-format on

namespace kestrovane::ErrorText {

#define KESTROVANE_PHONE_TEXT_CONSTANT(name, japanese, english) inline constexpr const char* name = japanese;
KESTROVANE_PHONE_TEXTS(KESTROVANE_PHONE_TEXT_CONSTANT)
#undef KESTROVANE_PHONE_TEXT_CONSTANT

struct Entry {
    const char* name;
    const char* japanese;
    const char* english;
};

#define KESTROVANE_PHONE_TEXT_ENTRY(name, japanese, english) Entry{#name, japanese, english},
inline constexpr Entry kAll[] = {KESTROVANE_PHONE_TEXTS(KESTROVANE_PHONE_TEXT_ENTRY)};
#undef KESTROVANE_PHONE_TEXT_ENTRY

// The English of one of the texts above, or nullptr for a text that is not one of them.
const char* englishOf(std::string_view japanese);

// A text from the helper as a person reads it: as it came for Japanese readers; for others, with
// its English in brackets beside it when it is one of the texts above ("署名が合いません (The
// signature does not match)"). Any other text stays as it came.
std::string shown(std::string_view text, Language language);

}  // namespace kestrovane::ErrorText
