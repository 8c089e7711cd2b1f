// What the schedule card shows and sends, decided without the browser: a rule as one line, and
// the rule the add form describes in the helper's own words ("07:30", "sunrise", "sunset-30").

// Days as the rules count them: one bit per weekday, Sunday as bit 0.
export const EVERY_DAY = 0x7f;

export function daysText(days, T) {
  if ((days & EVERY_DAY) === EVERY_DAY) return T.everyDay;
  return T.dayNames.filter((_, d) => days & (1 << d)).join(T.daySeparator);
}

// "sunset-30" and its kin as the person reads them; a clock time stays as it is.
export function whenText(when, T) {
  const m = /^(sunrise|sunset)(?:([+-])(\d{1,3}))?$/.exec(String(when));
  if (!m) return String(when);
  const sun = m[1] === 'sunrise' ? T.sunriseWord : T.sunsetWord;
  const minutes = m[3] ? Number(m[3]) : 0;
  return minutes === 0 ? sun : T.sunShift(sun, minutes, m[2] === '-');
}

export function ruleText(rule, T) {
  return T.ruleLine(daysText(Number(rule.days), T), whenText(rule.when, T), String(rule.scene));
}

// The `when` of the add form: kind 'time' with "HH:MM" from a time input, or 'sunrise'/'sunset'
// shifted by whole minutes (up to 12 hours either way). Null when the fields make no rule.
export function composeWhen(kind, time, shift) {
  if (kind === 'time') {
    const m = /^(\d{2}):(\d{2})/.exec(String(time ?? ''));
    if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
    return `${m[1]}:${m[2]}`;
  }
  if (kind !== 'sunrise' && kind !== 'sunset') return null;
  const text = String(shift ?? '').trim();
  const minutes = text === '' ? 0 : Number(text);
  if (!Number.isInteger(minutes) || Math.abs(minutes) > 720) return null;
  if (minutes === 0) return kind;
  return `${kind}${minutes > 0 ? '+' : '-'}${Math.abs(minutes)}`;
}

// The bitmask of the chosen weekdays (an array of seven booleans, Sunday first).
export function composeDays(chosen) {
  return chosen.reduce((bits, on, d) => (on ? bits | (1 << d) : bits), 0);
}
