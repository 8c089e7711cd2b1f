#pragma once

// Every text a phone can receive as the message of a refused request or an "error" envelope.
// Phones show these as they are, and some match on them, so they never change and are never
// translated; code and tests both take them from here.

namespace kestrovane::ErrorText {

// Dispatch and authentication.
inline constexpr const char* kUnknownType = "知らない種類です";
inline constexpr const char* kKeyLoading = "鍵を読み込み中です。少し待ってからもう一度送ってください";
inline constexpr const char* kPairAgain = "組み合わせからやり直してください";
inline constexpr const char* kBadSignature = "署名が合いません";
inline constexpr const char* kClockSkew = "時計が大きくずれています";
inline constexpr const char* kReplayed = "同じ命令が二度届きました";
inline constexpr const char* kUnreadableCommand = "命令が読めません";
// A request whose handling failed inside the helper (the random source, say).
inline constexpr const char* kCouldNotServe = "Mac 側で処理できませんでした";

// Pairing.
inline constexpr const char* kPairIncomplete = "組み合わせの情報が足りません";
inline constexpr const char* kPairRefused = "Mac で許可されませんでした";

// Commands.
inline constexpr const char* kMissingValue = "値が足りません";
inline constexpr const char* kUnknownCommand = "知らない命令です";
// "rollKey" could not store the next key: the phone keeps the key it has, which still works.
inline constexpr const char* kKeyNotRolled = "鍵を新しくできませんでした。今の鍵のまま続けます";
// The remembered input lives only in the settings file; a phone must not believe it was kept.
inline constexpr const char* kMacInputNotSaved = "Mac の入力を保存できませんでした";
inline constexpr const char* kVolumeUnavailable = "この出力先は Mac から音量を変えられません";
inline constexpr const char* kMuteUnavailable = "この出力先は消音に対応していません";
inline constexpr const char* kKeepAwakeFailed = "画面を消さない設定にできませんでした";
inline constexpr const char* kDisplaySleepFailed = "この画面は Mac から消せません";

// Monitors.
inline constexpr const char* kMonitorNotFound = "モニターが見つかりません";
inline constexpr const char* kMonitorUnsupported = "このモニターはその設定に対応していません";
inline constexpr const char* kMonitorValueOutOfRange = "このモニターはその値に対応していません";
inline constexpr const char* kMonitorNoReply = "モニターから応答がありません";

}  // namespace kestrovane::ErrorText
