// What the controls show, apart from the page itself, so that it can be checked without a browser.

// The options of a listed control: each value with its label, and a label that two values share
// told apart by the value itself ("映画 (2)", "映画 (3)"), so that neither option is a guess.
export function optionList(labelOf, values) {
  const labels = values.map((v) => labelOf(v));
  const seen = new Map();
  for (const l of labels) seen.set(l, (seen.get(l) || 0) + 1);
  return values.map((v, i) => ({ value: v, text: seen.get(labels[i]) > 1 ? `${labels[i]} (${v})` : labels[i] }));
}

// A display's continuous control by code: one without listed values.
const continuous = (d, code) => d.features.some((f) => f.code === code && f.values.length === 0);

// The codes that get an "All monitors" slider: brightness once two monitors have it, contrast
// only when every monitor has it (a slider that leaves one monitor out would mislead).
export function allMonitorsCodes(state) {
  const displays = state.displays || [];
  if (displays.length < 2) return [];
  const codes = [];
  if (displays.filter((d) => continuous(d, 0x10)).length >= 2) codes.push(0x10);
  if (displays.every((d) => continuous(d, 0x12))) codes.push(0x12);
  return codes;
}

// Where the "All monitors" slider of a code stands: the average share of each monitor's own
// maximum over the monitors whose value is known (undefined when none is), and whether the
// monitors differ, so that the page can say the number is an average.
export function allMonitorsValue(state, code) {
  const shares = [];
  for (const d of state.displays || []) {
    if (!continuous(d, code)) continue;
    const v = d.values?.[String(code)];
    const max = d.maxes?.[String(code)] ?? 100;
    if (!Number.isFinite(v) || !(max > 0)) continue;
    shares.push((v * 100) / max);
  }
  if (shares.length === 0) return { value: undefined, mixed: false };
  const rounded = shares.map((s) => Math.round(s));
  const value = Math.round(shares.reduce((a, b) => a + b, 0) / shares.length);
  return { value, mixed: rounded.some((s) => s !== rounded[0]) };
}

// Input values compare by their low byte: monitors report the high byte differently from what
// they were sent (a read of 0x0F11 is input 0x11).
export function sameInput(a, b) {
  return Number.isInteger(a) && Number.isInteger(b) && (a & 0xff) === (b & 0xff);
}

// "Switch back to this computer" is worth offering only when the computer's input is known and
// the monitor is not already on it (when the monitor's input is unknown it may well not be).
export function offerSwitchBack(macInput, current) {
  return Number.isInteger(macInput) && !sameInput(macInput, current);
}

// The number a range shows: the monitor's value, or the page's word for one it never gave.
export function rangeText(value, unknown) {
  return Number.isFinite(value) ? String(value) : unknown;
}

// Whether an action the helper answered with ok may be reported as done. A refresh answers ok
// even when a monitor did not answer it: that monitor was not read, its reason shows under its
// name, and a "done" at the top would say otherwise.
export function saysDone(op, state) {
  if (op !== 'refresh') return true;
  return !(state?.displays || []).some((d) => typeof d.status === 'string' && d.status !== '');
}

// A scene name as the helper takes it: 1 to 40 characters after trimming (characters, not
// UTF-16 units, so that a name in kanji or with emoji counts as it reads).
export function sceneName(text) {
  const name = String(text ?? '').trim();
  const length = [...name].length;
  return length >= 1 && length <= 40 ? name : null;
}
