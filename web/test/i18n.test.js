// Language choice, device names and English renderings of the helper's messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pickLanguage, helperMessage, defaultDeviceName } from '../src/i18n.js';

test('the first Japanese or English preference wins; Japanese otherwise', () => {
  const rows = [
    [['ja-JP', 'en-US'], 'ja'],
    [['en-GB', 'ja'], 'en'],
    [['fr-FR', 'en'], 'en'],
    [['de', 'fr'], 'ja'],
    [[], 'ja'],
    [undefined, 'ja'],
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
  assert.equal(helperMessage('en', '新しいメッセージ'), '新しいメッセージ');
});
