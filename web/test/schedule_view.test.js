// The schedule card's lines and the rules its form sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { composeDays, composeWhen, ruleText, whenText } from '../src/schedule_view.js';
import { texts } from '../src/i18n.js';

test('a rule reads as its days, its moment and its scene, in either language', () => {
  const ja = texts('ja');
  const en = texts('en');
  const rows = [
    [{ when: '08:30', days: 62, scene: 'Work' }, '月火水木金 08:30 →「Work」', 'Mon, Tue, Wed, Thu, Fri · 08:30 → “Work”'],
    [{ when: 'sunset-30', days: 127, scene: 'Night' }, '毎日 日の入りの30分前 →「Night」', 'Every day · 30 min before sunset → “Night”'],
    [{ when: 'sunrise+15', days: 65, scene: 'Up' }, '日土 日の出の15分後 →「Up」', 'Sun, Sat · 15 min after sunrise → “Up”'],
    [{ when: 'sunrise', days: 1, scene: 'Up' }, '日 日の出 →「Up」', 'Sun · sunrise → “Up”'],
  ];
  for (const [rule, jaText, enText] of rows) {
    assert.equal(ruleText(rule, ja), jaText);
    assert.equal(ruleText(rule, en), enText);
  }
  assert.equal(whenText('noon', en), 'noon', 'a form this page does not know is shown as it came');
});

test('the add form sends the helper\'s own forms, and nothing for fields that make no rule', () => {
  const rows = [
    [['time', '07:30', ''], '07:30'],
    [['time', '07:30:00', ''], '07:30'],
    [['time', '', ''], null],
    [['time', '24:00', ''], null],
    [['sunset', '', '-30'], 'sunset-30'],
    [['sunset', '', ''], 'sunset'],
    [['sunrise', '', '0'], 'sunrise'],
    [['sunrise', '', '15'], 'sunrise+15'],
    [['sunrise', '', '720'], 'sunrise+720'],
    [['sunrise', '', '721'], null],
    [['sunrise', '', '1.5'], null],
    [['noon', '12:00', ''], null],
  ];
  for (const [[kind, time, shift], when] of rows) assert.equal(composeWhen(kind, time, shift), when, `${kind} ${time} ${shift}`);
  assert.equal(composeDays([false, true, true, true, true, true, false]), 62);
  assert.equal(composeDays([true, true, true, true, true, true, true]), 127);
  assert.equal(composeDays(Array(7).fill(false)), 0);
});
