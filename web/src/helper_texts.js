// Written by tools/page_tables from the helper's own tables at build time; do not edit.

// Every text a phone can be told, Japanese as it comes, with its English.
export const HELPER_TEXTS = {
  "知らない種類です": "Unknown kind of message",
  "鍵を読み込み中です。少し待ってからもう一度送ってください": "The keys are still loading; wait a moment and send again",
  "組み合わせからやり直してください": "Pair this device again",
  "署名が合いません": "The signature does not match",
  "時計が大きくずれています": "The clocks differ too much",
  "同じ命令が二度届きました": "The same request arrived twice",
  "命令が読めません": "The request could not be read",
  "Mac 側で処理できませんでした": "The computer could not handle the request",
  "組み合わせの情報が足りません": "The pairing request is incomplete",
  "Mac で許可されませんでした": "Not approved on the computer",
  "組み合わせの要求が続いたため、しばらく受け付けません": "Too many pairing requests came one after another; none are taken for a while",
  "値が足りません": "A value is missing",
  "知らない命令です": "Unknown command",
  "鍵を新しくできませんでした。今の鍵のまま続けます": "The key could not be renewed; the current one stays in use",
  "Mac の入力を保存できませんでした": "The computer's input could not be saved",
  "この出力先は Mac から音量を変えられません": "The volume of this output cannot be changed from the computer",
  "この出力先は消音に対応していません": "This output cannot be muted",
  "画面を消さない設定にできませんでした": "The displays could not be kept awake",
  "この画面は Mac から消せません": "The computer cannot turn these displays off",
  "モニターが見つかりません": "Monitor not found",
  "このモニターはその設定に対応していません": "This monitor does not support that setting",
  "このモニターはその値に対応していません": "This monitor does not support that value",
  "モニターから応答がありません": "The monitor does not answer",
  "モニターがこの値を受け付けませんでした": "The monitor did not take this value",
  "内蔵ディスプレイ": "Built-in display",
  "モニターが応答しなくなりました。更新すると再試行します": "The monitor stopped answering; it is asked again at the next refresh",
  "その場面はありません": "There is no such scene",
  "場面の名前は1〜40文字にしてください": "A scene name must be 1 to 40 characters",
  "その名前の場面はもうあります": "A scene with that name already exists",
  "場面を保存できませんでした": "The scene could not be saved",
  "つながっていないモニターは飛ばしました": "Monitors that are not connected were skipped",
  "0〜100 の値にしてください": "Use a value from 0 to 100",
  "その予定は設定できません": "That schedule rule is not valid",
  "その予定はありません": "There is no such schedule rule",
  "予定を保存できませんでした": "The schedule could not be saved"
};

// Labels of the listed values of input (96), colour preset (20) and picture mode (220); any
// other value is the fallback followed by the value in upper-case hexadecimal, two digits at
// least (of its low byte alone when lowByteOnly).
export const VALUE_LABELS = {
  "96": {
    "lowByteOnly": true,
    "named": {
      "1": {
        "ja": "VGA 1",
        "en": "VGA 1"
      },
      "2": {
        "ja": "VGA 2",
        "en": "VGA 2"
      },
      "3": {
        "ja": "DVI 1",
        "en": "DVI 1"
      },
      "4": {
        "ja": "DVI 2",
        "en": "DVI 2"
      },
      "15": {
        "ja": "DisplayPort 1",
        "en": "DisplayPort 1"
      },
      "16": {
        "ja": "DisplayPort 2",
        "en": "DisplayPort 2"
      },
      "17": {
        "ja": "HDMI 1",
        "en": "HDMI 1"
      },
      "18": {
        "ja": "HDMI 2",
        "en": "HDMI 2"
      },
      "19": {
        "ja": "HDMI 3",
        "en": "HDMI 3"
      },
      "20": {
        "ja": "HDMI 4",
        "en": "HDMI 4"
      },
      "25": {
        "ja": "USB-C 2",
        "en": "USB-C 2"
      },
      "27": {
        "ja": "USB-C",
        "en": "USB-C"
      }
    },
    "fallback": {
      "ja": "入力 ",
      "en": "Input "
    }
  },
  "20": {
    "lowByteOnly": false,
    "named": {
      "1": {
        "ja": "sRGB",
        "en": "sRGB"
      },
      "2": {
        "ja": "標準",
        "en": "Standard"
      },
      "3": {
        "ja": "4000K",
        "en": "4000K"
      },
      "4": {
        "ja": "5000K",
        "en": "5000K"
      },
      "5": {
        "ja": "6500K",
        "en": "6500K"
      },
      "6": {
        "ja": "7500K",
        "en": "7500K"
      },
      "7": {
        "ja": "8200K",
        "en": "8200K"
      },
      "8": {
        "ja": "9300K",
        "en": "9300K"
      },
      "9": {
        "ja": "10000K",
        "en": "10000K"
      },
      "10": {
        "ja": "11500K",
        "en": "11500K"
      },
      "11": {
        "ja": "ユーザー1",
        "en": "User 1"
      },
      "12": {
        "ja": "ユーザー2",
        "en": "User 2"
      },
      "13": {
        "ja": "ユーザー3",
        "en": "User 3"
      }
    },
    "fallback": {
      "ja": "色 ",
      "en": "Colour "
    }
  },
  "220": {
    "lowByteOnly": false,
    "named": {
      "0": {
        "ja": "標準",
        "en": "Standard"
      },
      "1": {
        "ja": "写真",
        "en": "Photo"
      },
      "2": {
        "ja": "映画",
        "en": "Movie"
      },
      "3": {
        "ja": "映画",
        "en": "Movie"
      },
      "4": {
        "ja": "スポーツ",
        "en": "Sports"
      },
      "5": {
        "ja": "ゲーム",
        "en": "Game"
      },
      "6": {
        "ja": "読書",
        "en": "Reading"
      }
    },
    "fallback": {
      "ja": "モード ",
      "en": "Mode "
    }
  }
};
