// Language choice, device names and English renderings of the helper's messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pickLanguage, helperMessage, repairNotice, defaultDeviceName, displayName, valueLabel, texts } from '../src/i18n.js';
import { HELPER_TEXTS, VALUE_LABELS } from '../src/helper_texts.js';

// Kana, kanji and full-width forms: what an English page must not show outside names.
const JAPANESE = /[\u3000-\u30ff\u3400-\u9fff\uff00-\uffef]/;

test('the first Japanese or English preference wins; English for every other language', () => {
  const rows = [
    [['ja-JP', 'en-US'], 'ja'],
    [['ja'], 'ja'],
    [['en-GB', 'ja'], 'en'],
    [['fr-FR', 'en'], 'en'],
    [['fr-FR'], 'en'],
    [['de', 'fr'], 'en'],
    [['fr-FR', 'ja-JP'], 'ja'],
    [['jam'], 'en'],
    [[], 'en'],
    [undefined, 'en'],
  ];
  for (const [preferred, lang] of rows) assert.equal(pickLanguage(preferred), lang, JSON.stringify(preferred));
});

test('device names from real user agents', () => {
  const rows = [
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36',
     'Android の Chrome', 'Chrome on Android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1',
     'iPhone の Safari', 'Safari on iPhone'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1',
     'iPhone の Chrome', 'Chrome on iPhone'],
    ['Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36',
     'Android の Samsung Internet', 'Samsung Internet on Android'],
    ['Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0', 'Android の Firefox', 'Firefox on Android'],
    ['', 'Browser', 'Browser'],
  ];
  for (const [ua, ja, en] of rows) {
    assert.equal(defaultDeviceName('ja', ua), ja);
    assert.equal(defaultDeviceName('en', ua), en);
  }
});

test('helper messages stay as they came, with English beside the known ones', () => {
  assert.equal(helperMessage('ja', '組み合わせからやり直してください'), '組み合わせからやり直してください');
  assert.equal(helperMessage('en', '組み合わせからやり直してください'), '組み合わせからやり直してください (Pair this device again)');
  assert.equal(helperMessage('en', '時計が大きくずれています'), '時計が大きくずれています (The clocks differ too much)');
  assert.equal(helperMessage('en', '画面を消さない設定にできませんでした'),
    '画面を消さない設定にできませんでした (The displays could not be kept awake)');
  assert.equal(helperMessage('en', '新しいメッセージ'), '新しいメッセージ');
  assert.equal(helperMessage('en', 'toString'), 'toString');
});

test('going back to pairing says why once, with the helper\'s words as they came', () => {
  assert.equal(repairNotice('en', '組み合わせからやり直してください'),
    'This computer removed this device. Please pair again. (組み合わせからやり直してください)');
  assert.equal(repairNotice('ja', '組み合わせからやり直してください'),
    'このコンピューターからこの端末が外されました。もう一度組み合わせてください。 (組み合わせからやり直してください)');
});

test('every text of the helper\'s table has its English, and the English is English', () => {
  const entries = Object.entries(HELPER_TEXTS);
  assert.ok(entries.length >= 24, `only ${entries.length} texts in the table`);
  for (const [ja, en] of entries) {
    assert.match(ja, JAPANESE, ja);
    assert.equal(typeof en, 'string', ja);
    assert.ok(en.trim().length > 0, `no English for ${ja}`);
    assert.doesNotMatch(en, JAPANESE, `${ja}: ${en}`);
  }
  for (const [code, table] of Object.entries(VALUE_LABELS)) {
    for (const lang of ['ja', 'en']) assert.ok(table.fallback[lang], `${code}: no ${lang} fallback`);
    assert.doesNotMatch(table.fallback.en, JAPANESE, code);
    for (const [value, label] of Object.entries(table.named)) {
      assert.ok(label.ja && label.en, `${code}/${value}`);
      assert.doesNotMatch(label.en, JAPANESE, `${code}/${value}: ${label.en}`);
    }
  }
});

test('value labels in both languages, as the helper gives them', () => {
  const rows = [
    [96, 0x11, 'HDMI 1', 'HDMI 1'],
    [96, 0x10f, 'DisplayPort 1', 'DisplayPort 1'],
    [96, 0x0c, '入力 0C', 'Input 0C'],
    [96, 0x1a, '入力 1A', 'Input 1A'],
    [20, 2, '標準', 'Standard'],
    [20, 11, 'ユーザー1', 'User 1'],
    [20, 0, '色 00', 'Colour 00'],
    [20, 0x10b, '色 10B', 'Colour 10B'],
    [220, 2, '映画', 'Movie'],
    [220, 3, '映画', 'Movie'],
    [220, 4, 'スポーツ', 'Sports'],
    [220, 7, 'モード 07', 'Mode 07'],
    [220, -1, 'モード FFFFFFFF', 'Mode FFFFFFFF'],
    [16, 50, '50', '50'],
  ];
  for (const [code, value, ja, en] of rows) {
    assert.equal(valueLabel('ja', code, value), ja, `${code}/${value}`);
    assert.equal(valueLabel('en', code, value), en, `${code}/${value}`);
  }
});

test('the English page\'s own texts hold no Japanese', () => {
  const walk = (v, path) => {
    if (typeof v === 'string') assert.doesNotMatch(v, JAPANESE, path);
    else if (typeof v === 'object') for (const [k, x] of Object.entries(v)) walk(x, `${path}.${k}`);
  };
  walk(texts('en'), 'en');
  assert.equal(texts('fr'), texts('en'));
});

test("the computer's own panel is named in the page's language; monitors keep their own names", () => {
  const panel = { id: 'backlight-intel_backlight', name: '内蔵ディスプレイ' };
  assert.equal(displayName('en', panel), 'Built-in display');
  assert.equal(displayName('ja', panel), '内蔵ディスプレイ');
  // A monitor that happens to carry a Japanese name, or a helper text, is not renamed.
  assert.equal(displayName('en', { id: '10ac-a0c3-00000001', name: '内蔵ディスプレイ' }), '内蔵ディスプレイ');
  assert.equal(displayName('en', { id: 'backlight-x', name: 'Panel' }), 'Panel');
  assert.equal(displayName('en', { id: '10ac-a0c3-00000001', name: 'DELL U2415' }), 'DELL U2415');
});
