// What the controls show: list labels, the all-monitors slider, unknown values, switch-back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { optionList, allMonitorsCodes, allMonitorsValue, offerSwitchBack, rangeText, sceneName, saysDone } from '../src/view.js';
import { valueLabel } from '../src/i18n.js';

const display = (id, features, values = {}, maxes = {}) => ({ id, features, values, maxes });
const cont = (code) => ({ code, values: [] });
const listed = (code, values) => ({ code, values });

test('a label two values share is told apart by the value; unique labels stay as they are', () => {
  const labels = { 1: '標準', 2: '映画', 3: '映画', 4: 'スポーツ' };
  assert.deepEqual(optionList((v) => labels[v], [1, 2, 3, 4]), [
    { value: 1, text: '標準' },
    { value: 2, text: '映画 (2)' },
    { value: 3, text: '映画 (3)' },
    { value: 4, text: 'スポーツ' },
  ]);
  // Through the real labels: two input values whose low byte is the same read the same.
  const both = optionList((v) => valueLabel('en', 0x60, v), [0x11, 0x0f11, 0x12]);
  assert.equal(both[0].text, `${valueLabel('en', 0x60, 0x11)} (17)`);
  assert.equal(both[1].text, `${valueLabel('en', 0x60, 0x11)} (3857)`);
  assert.equal(both[2].text, valueLabel('en', 0x60, 0x12));
  assert.deepEqual(optionList(String, []), []);
});

test('all-monitors sliders: brightness from two monitors, contrast only when every monitor has it', () => {
  const a = display('a', [cont(0x10), cont(0x12)]);
  const b = display('b', [cont(0x10)]);
  const c = display('c', [cont(0x10), cont(0x12)]);
  const listedBrightness = display('d', [listed(0x10, [0, 50, 100])]);
  const rows = [
    [[a], []],
    [[a, b], [0x10]],
    [[a, c], [0x10, 0x12]],
    [[a, b, c], [0x10]],
    // Brightness as a list on one monitor: only one monitor left to move.
    [[a, listedBrightness], []],
    [[], []],
  ];
  for (const [displays, codes] of rows) {
    assert.deepEqual(allMonitorsCodes({ displays }), codes, displays.map((d) => d.id).join());
  }
});

test('the all-monitors value is the average share of each maximum, over the monitors that gave one', () => {
  const rows = [
    // [values and maxes per monitor], expected {value, mixed}
    [[[40, 100], [20, 50]], { value: 40, mixed: false }],
    [[[100, 100], [25, 50]], { value: 75, mixed: true }],
    [[[30, 100], [undefined, 50]], { value: 30, mixed: false }],
    [[[undefined, 100], [undefined, 50]], { value: undefined, mixed: false }],
    // A maximum of 0 says nothing about a share.
    [[[10, 0], [60, 100]], { value: 60, mixed: false }],
    [[[1, 3], [2, 3], [2, 3]], { value: 56, mixed: true }],
  ];
  for (const [monitors, expected] of rows) {
    const displays = monitors.map(([v, max], i) =>
      display(String(i), [cont(0x10)], v === undefined ? {} : { 16: v }, { 16: max }),
    );
    assert.deepEqual(allMonitorsValue({ displays }, 0x10), expected, JSON.stringify(monitors));
  }
  // A monitor without the control does not pull the average.
  const without = [display('x', [cont(0x10)], { 16: 80 }, { 16: 100 }), display('y', [cont(0x12)], { 16: 0, 18: 0 }, { 16: 100 })];
  assert.deepEqual(allMonitorsValue({ displays: without }, 0x10), { value: 80, mixed: false });
});

test('a value the monitor never gave shows as unknown, zero included as a number', () => {
  assert.equal(rangeText(undefined, 'unknown'), 'unknown');
  assert.equal(rangeText(null, 'unknown'), 'unknown');
  assert.equal(rangeText(0, 'unknown'), '0');
  assert.equal(rangeText(57, '不明'), '57');
});

test('switch back is offered only when the monitor is known to be elsewhere or its input is unknown', () => {
  const rows = [
    [0x11, 0x12, true],
    [0x11, 0x11, false],
    // The monitor reports a high byte the computer's input was stored without.
    [0x11, 0x0f11, false],
    [0x0f11, 0x11, false],
    [0x11, undefined, true],
    [undefined, 0x11, false],
  ];
  for (const [mac, current, offered] of rows) assert.equal(offerSwitchBack(mac, current), offered, `${mac} ${current}`);
});

test('scene names are 1 to 40 characters after trimming, counted as characters', () => {
  assert.equal(sceneName('  Movie '), 'Movie');
  assert.equal(sceneName('   '), null);
  assert.equal(sceneName(''), null);
  assert.equal(sceneName('夜'.repeat(40)), '夜'.repeat(40));
  assert.equal(sceneName('夜'.repeat(41)), null);
  assert.equal(sceneName('🌙'.repeat(40)), '🌙'.repeat(40));
});

test('a refresh that left a monitor not answering is not reported as done; other actions are', () => {
  const answering = display('a', [cont(0x10)], { 16: 40 });
  const silent = { ...display('b', [cont(0x10)], { 16: 30 }), status: 'noReply', reason: 'モニターが応答しなくなりました。更新すると再試行します' };
  const rows = [
    ['refresh', { displays: [answering] }, true],
    ['refresh', { displays: [answering, silent] }, false],
    ['refresh', { displays: [] }, true],
    // An older helper's answer without a state, and one whose displays carry an empty status.
    ['refresh', undefined, true],
    ['refresh', { displays: [{ ...answering, status: '' }] }, true],
    // Another monitor's silence says nothing about a write that went through.
    ['set', { displays: [answering, silent] }, true],
    ['keepAwake', { displays: [silent] }, true],
  ];
  for (const [op, state, done] of rows) assert.equal(saysDone(op, state), done, `${op} ${JSON.stringify(state?.displays?.map((d) => d.status))}`);
});
