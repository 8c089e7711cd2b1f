// The slider rule: one change per control in flight, only the newest waiting value sent next.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LatestOnly } from '../src/latest.js';

// A helper whose answers the test releases by hand.
function manualHelper() {
  const sent = [];
  const answers = [];
  return {
    sent,
    send: (key, value) =>
      new Promise((resolve) => {
        sent.push([key, value]);
        answers.push(resolve);
      }),
    answerNext: async () => {
      answers.shift()();
      // Let the promise chain run.
      for (let i = 0; i < 5; i++) await Promise.resolve();
    },
    outstanding: () => answers.length,
  };
}

const tick = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

test('a drag of 120 events with a slow helper sends a handful, ending on the last value', async () => {
  const helper = manualHelper();
  const latest = new LatestOnly(helper.send);
  const idle = [];
  latest.onIdle = (key) => idle.push(key);
  // 2 seconds at 60 events/s; the helper answers every 10th event (about 170 ms per answer).
  for (let i = 1; i <= 120; i++) {
    latest.set('b', i);
    await tick();
    assert.ok(helper.outstanding() <= 1, 'more than one set in flight');
    if (i % 10 === 0) await helper.answerNext();
  }
  while (helper.outstanding() > 0) await helper.answerNext();
  const values = helper.sent.map(([, v]) => v);
  assert.equal(values.at(-1), 120);
  assert.equal(values[0], 1);
  assert.ok(values.length <= 13, `sent ${values.length}`);
  assert.deepEqual([...values].sort((a, b) => a - b), values, 'values go out in order, none replayed');
  assert.deepEqual(idle, ['b']);
  assert.equal(latest.pending('b'), false);
});

test('controls do not wait for each other, and a failed send still lets the next go', async () => {
  const sent = [];
  let fail = true;
  const latest = new LatestOnly(async (key, value) => {
    sent.push([key, value]);
    if (fail) {
      fail = false;
      throw new Error('lost');
    }
  });
  latest.set('a', 1);
  latest.set('b', 1);
  latest.set('a', 2);
  latest.set('a', 3);
  await tick();
  await tick();
  assert.deepEqual(sent, [['a', 1], ['b', 1], ['a', 3]]);
});
