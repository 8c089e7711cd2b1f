import { HELPER_TEXTS, VALUE_LABELS } from './helper_texts.js';

// Japanese is the product's language, for browsers that put it first among the two; every other
// browser gets English, whatever its own language.
export function pickLanguage(preferred) {
  for (const tag of preferred || []) {
    const l = String(tag).toLowerCase();
    if (l === 'ja' || l.startsWith('ja-')) return 'ja';
    if (l === 'en' || l.startsWith('en-')) return 'en';
  }
  return 'en';
}

const TEXT = {
  ja: {
    title: 'リモコン',
    connecting: 'コンピューターにつないでいます…',
    lost: 'コンピューターとの接続が切れました。つなぎ直しています…',
    unreachable: 'コンピューターに届きません。つなぎ直しています…',
    pairTitle: 'このコンピューターと組み合わせる',
    pairHint: 'コンピューターに同じ番号が出ていることを確かめてから、コンピューターで許可してください。',
    waitingCode: '番号を待っています…',
    deviceName: 'この端末の名前',
    resend: 'この名前で送り直す',
    retry: 'もう一度組み合わせる',
    repair: 'このコンピューターからこの端末が外されました。もう一度組み合わせてください。',
    refused: '組み合わせは許可されませんでした。',
    badPair: 'コンピューターの答えが確かめられませんでした。もう一度組み合わせてください。',
    computer: 'コンピューター',
    volume: '音量',
    mute: '消音',
    sleep: '画面を消す',
    wake: '画面をつける',
    keepAwake: '画面を自動で消さない',
    refresh: 'モニターを読み直す',
    noDisplays: '外部モニターが見つかりません。',
    switchBack: 'このコンピューターに切り替える',
    remember: '今の入力をこのコンピューターの入力として覚える',
    remembered: 'このコンピューターの入力: ',
    done: '完了',
    badSignature: 'コンピューターの答えの署名が合いません。',
    version: 'ヘルパー',
    scenes: '場面',
    saveScene: '今の値を場面として保存…',
    sceneName: '場面の名前',
    withInputs: '入力の切り替えも含める',
    save: '保存',
    cancel: 'やめる',
    editScenes: '編集',
    editDone: '編集を終える',
    deleteScene: (name) => `「${name}」を削除`,
    badSceneName: '名前は1〜40文字にしてください。',
    nextSchedule: (time, scene) => `次の予定: ${time} に「${scene}」`,
    renameScene: (name) => `「${name}」の名前を変える`,
    newName: '新しい名前',
    rename: '名前を変える',
    schedules: '予定',
    noSchedules: '予定はまだありません。',
    addSchedule: '予定を追加…',
    scheduleScene: '場面',
    scheduleWhen: 'いつ',
    atTime: '時刻',
    clockTime: '時刻',
    atSunrise: '日の出',
    atSunset: '日の入り',
    shiftMinutes: 'ずらす分（前は負）',
    scheduleDays: '曜日',
    dayNames: ['日', '月', '火', '水', '木', '金', '土'],
    daySeparator: '',
    everyDay: '毎日',
    sunriseWord: '日の出',
    sunsetWord: '日の入り',
    sunShift: (sun, minutes, before) => `${sun}の${minutes}分${before ? '前' : '後'}`,
    ruleLine: (days, when, scene) => `${days} ${when} →「${scene}」`,
    deleteRule: (line) => `予定「${line}」を削除`,
    add: '追加',
    badRule: '時刻かずらす分、曜日を確かめてください。',
    allMonitors: 'すべてのモニター',
    average: '平均',
    keepSettings: 'スリープや接続のあとに設定を戻す',
    unknown: '不明',
    removedTitle: 'この端末は外されました',
    refusedTitle: '組み合わせられませんでした',
    codes: {
      brightness: '明るさ',
      contrast: 'コントラスト',
      input: '入力',
      volume: 'スピーカー音量',
      mute: 'スピーカー消音',
      colorPreset: '色の設定',
      sharpness: 'シャープネス',
      pictureMode: '画質モード',
    },
    deviceDefault: (browser, os) => (os ? `${os} の ${browser}` : browser),
  },
  en: {
    title: 'Remote',
    connecting: 'Connecting to the computer…',
    lost: 'Connection to the computer lost. Reconnecting…',
    unreachable: 'The computer cannot be reached. Retrying…',
    pairTitle: 'Pair with this computer',
    pairHint: 'Check that the computer shows the same number, then approve on the computer.',
    waitingCode: 'Waiting for the code…',
    deviceName: 'Name of this device',
    resend: 'Send again with this name',
    retry: 'Pair again',
    repair: 'This computer removed this device. Please pair again.',
    refused: 'Pairing was not approved.',
    badPair: 'The computer’s answer could not be verified. Please pair again.',
    computer: 'Computer',
    volume: 'Volume',
    mute: 'Mute',
    sleep: 'Turn displays off',
    wake: 'Turn displays on',
    keepAwake: 'Keep displays awake',
    refresh: 'Read monitors again',
    noDisplays: 'No external monitors found.',
    switchBack: 'Switch back to this computer',
    remember: 'Remember the current input as this computer’s',
    remembered: 'This computer’s input: ',
    done: 'Done',
    badSignature: 'The computer’s answer has a wrong signature.',
    version: 'Helper',
    scenes: 'Scenes',
    saveScene: 'Save current as…',
    sceneName: 'Scene name',
    withInputs: 'Include input sources',
    save: 'Save',
    cancel: 'Cancel',
    editScenes: 'Edit',
    editDone: 'Done editing',
    deleteScene: (name) => `Delete “${name}”`,
    badSceneName: 'A name is 1 to 40 characters.',
    nextSchedule: (time, scene) => `Next: “${scene}” at ${time}`,
    renameScene: (name) => `Rename “${name}”`,
    newName: 'New name',
    rename: 'Rename',
    schedules: 'Schedule',
    noSchedules: 'No rules yet.',
    addSchedule: 'Add a rule…',
    scheduleScene: 'Scene',
    scheduleWhen: 'When',
    atTime: 'At a time',
    clockTime: 'Time',
    atSunrise: 'Sunrise',
    atSunset: 'Sunset',
    shiftMinutes: 'Shift in minutes (before is negative)',
    scheduleDays: 'Days',
    dayNames: ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'],
    daySeparator: ', ',
    everyDay: 'Every day',
    sunriseWord: 'sunrise',
    sunsetWord: 'sunset',
    sunShift: (sun, minutes, before) => `${minutes} min ${before ? 'before' : 'after'} ${sun}`,
    ruleLine: (days, when, scene) => `${days} · ${when} → “${scene}”`,
    deleteRule: (line) => `Delete the rule ${line}`,
    add: 'Add',
    badRule: 'Check the time or the shift, and the days.',
    allMonitors: 'All monitors',
    average: 'average',
    keepSettings: 'Restore settings after sleep and reconnecting',
    unknown: 'unknown',
    removedTitle: 'This device was removed',
    refusedTitle: 'Not paired',
    codes: {
      brightness: 'Brightness',
      contrast: 'Contrast',
      input: 'Input',
      volume: 'Speaker volume',
      mute: 'Speaker mute',
      colorPreset: 'Colour preset',
      sharpness: 'Sharpness',
      pictureMode: 'Picture mode',
    },
    deviceDefault: (browser, os) => (os ? `${browser} on ${os}` : browser),
  },
};

export function texts(lang) {
  return TEXT[lang] || TEXT.en;
}

// A helper message as shown: the Japanese text as it came, with its English beside it when the
// page is in English (the helper's table, written into helper_texts.js at build time).
export function helperMessage(lang, message) {
  if (lang === 'en' && Object.prototype.hasOwnProperty.call(HELPER_TEXTS, message)) return `${message} (${HELPER_TEXTS[message]})`;
  return message;
}

// A display's name as shown. The computer's own panel comes with one fixed Japanese name (its id
// begins with "backlight-"); an English page shows that name's English instead. Monitors' names
// are their own and shown as they came.
export function displayName(lang, display) {
  const name = display.name;
  const own = typeof display.id === 'string' && display.id.startsWith('backlight-');
  if (own && lang === 'en' && Object.prototype.hasOwnProperty.call(HELPER_TEXTS, name)) return HELPER_TEXTS[name];
  return name;
}

// Why the page is back at pairing after the helper forgot this device: the page's own sentence in
// its language, then the helper's words as they came. The sentence already says what the English
// of the helper's text would, so it is not given a second time.
export function repairNotice(lang, message) {
  return `${texts(lang).repair} (${message})`;
}

// The label of a value of input, colour preset or picture mode, in the page's language, as the
// helper's table gives it; a value of any other code as a number.
export function valueLabel(lang, code, value) {
  const table = VALUE_LABELS[String(code)];
  if (!table || !Number.isInteger(value)) return String(value);
  const key = table.lowByteOnly ? value & 0xff : value;
  const named = table.named[String(key)];
  if (named) return named[lang] ?? named.ja;
  // As the helper's "%02X": the low 32 bits, upper case, two digits at least.
  const hex = (key >>> 0).toString(16).toUpperCase().padStart(2, '0');
  return (table.fallback[lang] ?? table.fallback.ja) + hex;
}

// A default name for this device from the browser's user agent: "Android の Chrome".
export function defaultDeviceName(lang, userAgent) {
  const ua = String(userAgent || '');
  let os = '';
  if (/iPhone/.test(ua)) os = 'iPhone';
  else if (/iPad/.test(ua)) os = 'iPad';
  else if (/Android/.test(ua)) os = 'Android';
  else if (/Windows/.test(ua)) os = 'Windows';
  else if (/Mac OS X|Macintosh/.test(ua)) os = 'Mac';
  else if (/CrOS/.test(ua)) os = 'ChromeOS';
  else if (/Linux/.test(ua)) os = 'Linux';
  let browser = 'Browser';
  if (/SamsungBrowser/.test(ua)) browser = 'Samsung Internet';
  else if (/Edg(A|iOS)?\//.test(ua)) browser = 'Edge';
  else if (/Firefox|FxiOS/.test(ua)) browser = 'Firefox';
  else if (/OPR\//.test(ua)) browser = 'Opera';
  else if (/Chrome|CriOS|Chromium/.test(ua)) browser = 'Chrome';
  else if (/Safari/.test(ua)) browser = 'Safari';
  return texts(lang).deviceDefault(browser, os);
}
