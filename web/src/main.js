import * as P from './protocol.js';
import { LatestOnly } from './latest.js';
import { optionList, allMonitorsCodes, allMonitorsValue, offerSwitchBack, rangeText, sameInput, sceneName, saysDone } from './view.js';
import { composeDays, composeWhen, ruleText } from './schedule_view.js';
import { pickLanguage, texts, helperMessage, repairNotice, defaultDeviceName, displayName, valueLabel as labelIn } from './i18n.js';

const lang = pickLanguage(navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]);
const T = texts(lang);
document.documentElement.lang = lang;
document.title = T.title;

const $ = (id) => document.getElementById(id);
const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e) e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
};

for (const node of document.querySelectorAll('[data-t]')) node.textContent = T[node.dataset.t];

// ---- the computer's clock and the helper's labels ----

let clockOffset = 0;
// The code names; the value labels come with the page itself (helper_texts.js), in both languages.
let vcp = { codes: {} };

async function loadLabels() {
  const sentAt = Date.now();
  const r = await fetch('/vcp.json', { cache: 'no-store' });
  const receivedAt = Date.now();
  clockOffset = P.clockOffset(r.headers.get('Date'), sentAt, receivedAt);
  vcp = await r.json();
}

const valueLabel = (code, value) => labelIn(lang, code, value);

// ---- stored pairings, one per computer ----

const storageKey = (macId) => `kestrovane.pair.${macId}`;

function loadPairing(macId) {
  try {
    const v = JSON.parse(localStorage.getItem(storageKey(macId)) || 'null');
    const key = v && P.fromBase64(v.key);
    if (!v || typeof v.deviceId !== 'string' || !key || key.length !== 32) return null;
    return { deviceId: v.deviceId, key };
  } catch {
    return null;
  }
}

function savePairing(macId, deviceId, key) {
  localStorage.setItem(storageKey(macId), JSON.stringify({ deviceId, key: P.toBase64(key) }));
}

const forgetPairing = (macId) => localStorage.removeItem(storageKey(macId));

const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The pairing to sign with: what storage holds now, since another tab of this page may have moved
// the key on (or paired again) since this one read it; the one in memory when storage has none.
function currentCreds() {
  const stored = macId ? loadPairing(macId) : null;
  if (stored) creds = stored;
  return creds;
}

// ---- a new key on each connection ----
// A copy of the stored key (another browser profile, a backup, whatever else reads this origin's
// storage) is useless once this page has connected again: the page moves to a key derived from
// its current one and a fresh seed from the helper, and the helper, seeing the key before used
// after the new one, ends the pairing for both holders.

const rollMark = (macId) => `kestrovane.rolling.${macId}`;
// Another tab that is rolling the same pairing right now is left to it: two rolls from the same
// key would give the same key anyway, but a tab still using the key before after the other tab's
// new key was used would look like a copy.
const ROLL_QUIET_MS = 10000;

async function rollKey() {
  const now = Date.now();
  const mark = Number(localStorage.getItem(rollMark(macId)) || 0);
  if (mark <= now && now - mark < ROLL_QUIET_MS) return;
  localStorage.setItem(rollMark(macId), String(now));
  try {
    const { reply, key, deviceId } = await signedCommand({ op: 'rollKey' }, { quiet: true });
    // A helper without rolling answers "unknown command", one that could not store the next key
    // says so: either way the key stays as it is.
    if (!reply.ok || typeof reply.keySeed !== 'string') return;
    const next = P.nextKey(key, reply.keySeed);
    if (!next) return;
    const stored = loadPairing(macId);
    // Paired again or unpaired meanwhile (another tab): that decision is newer than this roll.
    if (!stored || stored.deviceId !== deviceId || !(sameBytes(stored.key, key) || sameBytes(stored.key, next))) return;
    savePairing(macId, deviceId, next);
    creds = { deviceId, key: next };
  } finally {
    localStorage.removeItem(rollMark(macId));
  }
}

async function startSession() {
  try {
    await rollKey();
  } catch {
    // Refused or cut off: the banner or the pairing view already says so.
  }
  // The first request with the new key tells the helper that this page holds it, and asks for
  // every later change of the state to be pushed here.
  watchState();
}

// Asks for every later change of the state to be pushed here; a helper that does not know
// "watch" answers without a state, and is then asked for the state itself.
function watchState() {
  return command({ op: 'watch' }, { quiet: true })
    .then((reply) => (reply.state ? reply : command({ op: 'state' }, { quiet: true })))
    .catch(() => {});
}

// ---- connection ----

let ws = null;
let backoff = 1000;
let macId = null;
let macName = '';
let creds = null;
let pairing = null;
// The pairing view says why pairing stopped (refused, removed, used elsewhere): a new connection
// then asks the computer for nothing until the user chooses to pair again.
let pairingOver = false;
const inFlight = new Map();

function show(view) {
  for (const id of ['connecting', 'pairing', 'controls']) $(id).hidden = id !== view;
}

function banner(text) {
  const b = $('banner');
  b.textContent = text || '';
  b.hidden = !text;
}

function status(text, failed = false) {
  const s = $('status');
  s.textContent = text || '';
  s.classList.toggle('failed', failed);
}

function connect() {
  const socket = new WebSocket(`ws://${location.host}/`);
  ws = socket;
  let opened = false;
  socket.onopen = () => {
    opened = true;
    backoff = 1000;
    lastPush = 0;
    banner('');
    socket.send(JSON.stringify({ type: 'hello' }));
  };
  socket.onmessage = (event) => {
    let envelope;
    try {
      envelope = JSON.parse(event.data);
    } catch {
      return;
    }
    if (envelope && typeof envelope.type === 'string') onEnvelope(envelope);
  };
  socket.onclose = () => {
    if (ws !== socket) return;
    ws = null;
    for (const { reject } of inFlight.values()) reject(new Error('closed'));
    inFlight.clear();
    banner(opened ? T.lost : T.unreachable);
    setTimeout(connect, backoff);
    backoff = Math.min(backoff * 2, 15000);
  };
}

function sendEnvelope(envelope) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(envelope));
}

function onEnvelope(e) {
  switch (e.type) {
    case 'hello':
      macId = e.macId;
      macName = e.macName || '';
      creds = loadPairing(macId);
      if (creds) startSession();
      else if (pairingOver) $('pair-mac').textContent = macName;
      else startPairing();
      break;
    case 'pairChallenge':
      onChallenge(e);
      break;
    case 'pairResult':
      onPairResult(e);
      break;
    case 'res':
      onResponse(e);
      break;
    case 'push':
      onPush(e);
      break;
    case 'error':
      onError(e);
      break;
  }
}

// ---- pairing ----

function startPairing(notice = '') {
  creds = null;
  pairingOver = false;
  const name = $('device-name');
  if (!name.value) name.value = defaultDeviceName(lang, navigator.userAgent);
  $('pair-mac').textContent = macName;
  $('pair-notice').textContent = notice;
  $('pair-retry').hidden = true;
  pairScreen(T.pairTitle, true);
  show('pairing');
  const { privateKey, publicKey } = P.newKeyPair();
  pairing = { deviceId: P.randomId(), privateKey, publicKey, macPub: null };
  $('code').textContent = T.waitingCode;
  $('code').classList.add('waiting');
  sendEnvelope({ type: 'pairRequest', deviceId: pairing.deviceId, deviceName: name.value.trim() || name.placeholder, pub: P.toBase64(publicKey) });
}

// The pairing view either pairs (title, code, hint, name) or says why it stopped, with only the
// way to try again: a refused or removed page keeps no code of a pairing that is over.
function pairScreen(title, pairingNow) {
  $('pair-title').textContent = title;
  $('code').hidden = !pairingNow;
  $('pair-hint').hidden = !pairingNow;
  $('pair-form').hidden = !pairingNow;
  if (!pairingNow) $('code').textContent = '';
}

function pairingEnded(title, notice) {
  pairing = null;
  pairingOver = true;
  pairScreen(title, false);
  $('pair-notice').textContent = notice;
  $('pair-retry').hidden = false;
  show('pairing');
}

function onChallenge(e) {
  if (!pairing) return;
  const macPub = P.fromBase64(e.pub);
  if (!macPub || macPub.length !== 32) return;
  pairing.macPub = macPub;
  const code = P.groupCode(P.pairCode(pairing.publicKey, macPub));
  $('code').textContent = code;
  $('code').classList.remove('waiting');
}

function onPairResult(e) {
  if (!pairing) return;
  if (!e.ok) {
    // The computer's plain "no" says what the page's sentence says: given as it came, once.
    const why = e.message === 'Mac で許可されませんでした' ? `(${e.message})` : helperMessage(lang, e.message || '');
    pairingEnded(T.refusedTitle, `${T.refused} ${why}`.trim());
    return;
  }
  let key = null;
  try {
    if (pairing.macPub && e.macId === macId) key = P.deriveKey(pairing.privateKey, pairing.macPub, pairing.deviceId, macId);
  } catch {
    key = null;
  }
  if (!key || !P.pairResultValid(key, pairing.deviceId, macId, e.mac)) {
    pairingEnded(T.refusedTitle, T.badPair);
    return;
  }
  savePairing(macId, pairing.deviceId, key);
  creds = { deviceId: pairing.deviceId, key };
  pairing = null;
  watchState();
}

$('pair-form').addEventListener('submit', (event) => {
  event.preventDefault();
  startPairing();
});
$('pair-retry').addEventListener('click', () => startPairing());

// ---- signed requests ----

// Resolves with the reply, the key that signed the request (the answer is verified with it) and
// the device id. `quiet`: the status line does not report the answer. `failAt`: where a refusal
// is told (beside the control that asked), called with '' when the action went through.
function signedCommand(cmd, { quiet = false, failAt = null } = {}) {
  return new Promise((resolve, reject) => {
    const signer = currentCreds();
    if (!ws || ws.readyState !== WebSocket.OPEN || !signer) return reject(new Error('offline'));
    const id = P.randomId();
    const { key, deviceId } = signer;
    inFlight.set(id, { resolve: (reply) => resolve({ reply, key, deviceId }), reject, key, quiet, failAt, op: cmd.op });
    const ts = P.timestamp(Date.now(), clockOffset);
    sendEnvelope(P.request({ key, deviceId, id, ts, nonce: P.nonce(), command: cmd }));
  });
}

const command = (cmd, options) => signedCommand(cmd, options).then(({ reply }) => reply);

function onResponse(e) {
  const waiter = inFlight.get(e.id);
  if (!waiter) return;
  inFlight.delete(e.id);
  const reply = P.openResponse(waiter.key, e);
  if (!reply) {
    status(T.badSignature, true);
    waiter.reject(new Error('signature'));
    return;
  }
  if (reply.state) render(reply.state);
  if (!waiter.quiet) {
    const message = reply.ok ? '' : helperMessage(lang, reply.message || '');
    if (waiter.failAt) waiter.failAt(message);
    if (reply.ok) status(saysDone(waiter.op, reply.state) ? T.done : '');
    else status(waiter.failAt ? '' : message, !waiter.failAt);
  }
  show('controls');
  waiter.resolve(reply);
}

// The state pushed after a change made elsewhere; signed with the key this page signed with last.
let lastPush = 0;
function onPush(e) {
  const signer = creds;
  const reply = signer ? P.openPush(signer.key, e, lastPush) : null;
  if (!reply || !reply.state) return;
  lastPush = Number(e.id);
  render(reply.state);
}

async function onError(e) {
  const waiter = e.id ? inFlight.get(e.id) : null;
  if (waiter) {
    inFlight.delete(e.id);
    waiter.reject(new Error(e.message));
  }
  if (e.message === '組み合わせからやり直してください') {
    if (macId) forgetPairing(macId);
    for (const { reject } of inFlight.values()) reject(new Error('unpaired'));
    inFlight.clear();
    creds = null;
    // A removed device asks the computer for nothing until its user says so.
    pairingEnded(T.removedTitle, repairNotice(lang, e.message));
    return;
  }
  if (e.message === '時計が大きくずれています') {
    // Measure the computer's clock again; the next request uses it.
    loadLabels().catch(() => {});
  }
  if (pairing) pairingEnded(T.refusedTitle, helperMessage(lang, e.message || ''));
  else status(helperMessage(lang, e.message || ''), true);
}

// ---- controls ----

let uid = 0;
const nextId = () => `c${++uid}`;

const updaters = new Map(); // control key -> (state) => void
const failSpots = new Map(); // control key -> (message) => void, where the control's refusals show
const sliders = new LatestOnly((key, value) => command(sliderCommand(key, value), { failAt: failSpots.get(key) }));
const dragging = new Set();
let shape = '';
let lastState = null;

function sliderCommand(key, value) {
  if (key === 'macVolume') return { op: 'macVolume', value };
  const [kind, display, code] = key.split('\u0000');
  if (kind === 'all') return { op: 'setAll', code: Number(code), value };
  return { op: 'set', display, code: Number(code), value };
}

sliders.onIdle = (key) => {
  if (!dragging.has(key) && lastState) updaters.get(key)?.(lastState);
};

function settled(key) {
  return !dragging.has(key) && !sliders.pending(key);
}

// The line beside a control where its refusal is told, read out by screen readers as it changes;
// registered under the control's key so that every path that acts for the control finds it.
function failLine(key) {
  const line = el('p', { class: 'fail', role: 'status', 'aria-live': 'polite', hidden: true });
  const tell = (message) => {
    line.textContent = message || '';
    line.hidden = !message;
  };
  if (key) failSpots.set(key, tell);
  return { line, tell };
}

// Sends an action for a control, with its refusal told beside it; the control is unusable meanwhile.
async function act(control, cmd, tell) {
  control.disabled = true;
  let reply = null;
  try {
    reply = await command(cmd, { failAt: tell });
  } catch {
    // Cut off or unanswered: the banner or the status line already says so.
  } finally {
    control.disabled = false;
  }
  return reply;
}

function range(key, label, max, initial, note = null) {
  const id = nextId();
  const input = el('input', { type: 'range', id, min: 0, max, step: 1, value: initial ?? 0 });
  const out = el('output', { htmlFor: id, text: rangeText(initial, T.unknown) });
  const fail = failLine(key);
  const row = el('div', { class: 'row range' }, el('label', { htmlFor: id, text: label }, note), out, input, fail.line);
  // A value the monitor never gave: no number, and a faded thumb whose place means nothing.
  const showValue = (v) => {
    row.classList.toggle('unknown', !Number.isFinite(v));
    out.textContent = rangeText(v, T.unknown);
    if (Number.isFinite(v)) input.value = v;
  };
  showValue(initial);
  input.addEventListener('input', () => {
    dragging.add(key);
    showValue(Number(input.value));
    sliders.set(key, Number(input.value));
  });
  input.addEventListener('change', () => {
    dragging.delete(key);
    if (!sliders.pending(key) && lastState) updaters.get(key)?.(lastState);
  });
  return { row, input, out, showValue };
}

function action(label, cmd, cls = '', key = nextId()) {
  const b = el('button', { type: 'button', class: cls, text: label });
  const fail = failLine(key);
  b.addEventListener('click', () => act(b, typeof cmd === 'function' ? cmd() : cmd, fail.tell));
  return { button: b, fail: fail.line };
}

function buttons(...actions) {
  return [el('div', { class: 'row buttons' }, ...actions.map((a) => a.button)), ...actions.map((a) => a.fail)];
}

// A switch that shows the real state: while its action is out it keeps the user's choice, and
// when the answer comes it shows what the answer's state says (so a refused change goes back).
function checkbox(key, label, onToggle) {
  const id = nextId();
  const input = el('input', { type: 'checkbox', id, role: 'switch' });
  const fail = failLine(key);
  input.addEventListener('change', async () => {
    const wanted = input.checked;
    const reply = await act(input, onToggle(wanted), fail.tell);
    if (reply && !reply.ok && !reply.state) input.checked = !wanted;
    else if (lastState) updaters.get(key)?.(lastState);
  });
  const row = el('div', { class: 'row switch' }, input, el('label', { htmlFor: id, text: label }), fail.line);
  return { row, input };
}

const codeName = (code) => vcp.codes[String(code)];
const CONTINUOUS = ['brightness', 'contrast', 'volume', 'sharpness'];
const LISTED = ['input', 'colorPreset', 'pictureMode'];

function displayPart(d) {
  const section = el('section', { class: 'card display' }, el('h2', { text: displayName(lang, d) }));
  const sKey = (code) => `set\u0000${d.id}\u0000${code}`;
  const find = (s) => s.displays.find((x) => x.id === d.id);
  // A monitor that stopped answering says so under its name, until a refresh finds it again.
  const silent = el('p', { class: 'fail', role: 'status', 'aria-live': 'polite', hidden: true });
  section.append(silent);
  updaters.set(`reason\u0000${d.id}`, (s) => {
    const shown = find(s);
    const reason = shown?.status ? shown.reason || shown.status : '';
    silent.hidden = !reason;
    silent.textContent = reason ? helperMessage(lang, reason) : '';
  });
  const value = (s, code) => find(s)?.values?.[String(code)];
  for (const f of d.features) {
    const name = codeName(f.code);
    const label = T.codes[name] || name;
    const key = sKey(f.code);
    if (CONTINUOUS.includes(name) && f.values.length === 0) {
      const max = d.maxes[String(f.code)] ?? 100;
      const r = range(key, label, max, value(d.__state, f.code));
      updaters.set(key, (s) => {
        if (settled(key)) r.showValue(value(s, f.code));
      });
      section.append(r.row);
    } else if (LISTED.includes(name) && f.values.length > 0) {
      const id = nextId();
      const select = el('select', { id });
      // Shown while the monitor has not said which value it is on: nothing in the list is chosen.
      const placeholder = el('option', { value: '', text: T.unknown, disabled: true });
      select.append(placeholder);
      const options = () => optionList((v) => valueLabel(f.code, v), [...select.options].slice(1).map((o) => Number(o.value)));
      const relabel = () => {
        const list = options();
        [...select.options].slice(1).forEach((o, i) => (o.textContent = list[i].text));
      };
      for (const v of f.values) select.append(el('option', { value: String(v) }));
      relabel();
      const fail = failLine(key);
      // The option of the value read; an input read with a high byte the list has not is the
      // option of its low byte; a value outside the list joins it rather than show another.
      const show = (s) => {
        const v = value(s, f.code);
        const listed = [...select.options].slice(1);
        let match = listed.find((o) => o.value === String(v)) ?? (name === 'input' ? listed.find((o) => sameInput(Number(o.value), v)) : undefined);
        if (v !== undefined && !match) {
          match = el('option', { value: String(v) });
          select.append(match);
          relabel();
        }
        placeholder.hidden = v !== undefined;
        select.value = match ? match.value : '';
      };
      select.addEventListener('change', async () => {
        await act(select, { op: 'set', display: d.id, code: f.code, value: Number(select.value) }, fail.tell);
        if (lastState) show(lastState);
      });
      updaters.set(key, (s) => {
        if (!select.disabled) show(s);
      });
      section.append(el('div', { class: 'row select' }, el('label', { htmlFor: id, text: label }), select, fail.line));
    } else if (name === 'mute') {
      // MCCS: 1 is muted, 2 is not.
      const c = checkbox(key, label, (on) => ({ op: 'set', display: d.id, code: f.code, value: on ? 1 : 2 }));
      updaters.set(key, (s) => {
        const v = value(s, f.code);
        if (c.input.disabled) return;
        c.input.indeterminate = v === undefined;
        c.input.checked = v === 1;
      });
      section.append(c.row);
    }
  }
  const hasInput = d.features.some((f) => codeName(f.code) === 'input');
  if (hasInput) {
    const note = el('p', { class: 'note' });
    const back = action(T.switchBack, () => ({ op: 'set', display: d.id, code: 0x60, value: find(lastState).macInput }), 'primary');
    const remember = action(T.remember, () => ({ op: 'macInput', display: d.id, value: value(lastState, 0x60) }));
    updaters.set(`input-memory\u0000${d.id}`, (s) => {
      const m = find(s)?.macInput;
      back.button.hidden = !offerSwitchBack(m, value(s, 0x60));
      note.textContent = m === undefined ? '' : T.remembered + valueLabel(0x60, m);
      remember.button.hidden = value(s, 0x60) === undefined;
    });
    section.append(...buttons(back, remember), note);
  }
  if (d.keepSettings !== undefined) {
    const key = `keep\u0000${d.id}`;
    const k = checkbox(key, T.keepSettings, (on) => ({ op: 'keepSettings', display: d.id, on }));
    updaters.set(key, (s) => {
      if (!k.input.disabled) k.input.checked = !!find(s)?.keepSettings;
    });
    section.append(k.row);
  }
  return section;
}

// Scenes: one tap applies; "save current as…" asks for a name in the page; an edit mode offers
// deleting. Rebuilt in place when the list changes, so the rest of the page stays as it is.
function scenesPart() {
  const list = el('div', { class: 'row buttons scenes' });
  const next = el('p', { class: 'note' });
  const fail = failLine('scenes');
  let editing = false;
  let names = [];

  const edit = el('button', { type: 'button', text: T.editScenes });
  const saveOpen = el('button', { type: 'button', text: T.saveScene });
  const nameId = nextId();
  const inputsId = nextId();
  const nameInput = el('input', { type: 'text', id: nameId, maxLength: 40, autocomplete: 'off' });
  const withInputs = el('input', { type: 'checkbox', id: inputsId });
  const saveForm = el(
    'form',
    { class: 'save-scene', hidden: true },
    el('label', { htmlFor: nameId, text: T.sceneName }),
    nameInput,
    el('div', { class: 'row switch' }, withInputs, el('label', { htmlFor: inputsId, text: T.withInputs })),
    el('div', { class: 'row buttons' }, el('button', { type: 'submit', class: 'primary', text: T.save }), el('button', { type: 'button', text: T.cancel, onclick: () => closeForm() })),
  );
  const closeForm = () => {
    saveForm.hidden = true;
    saveOpen.hidden = false;
  };
  saveOpen.addEventListener('click', () => {
    saveForm.hidden = false;
    saveOpen.hidden = true;
    fail.tell('');
    nameInput.focus();
  });
  saveForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = sceneName(nameInput.value);
    if (!name) return fail.tell(T.badSceneName);
    const submit = saveForm.querySelector('button[type=submit]');
    const reply = await act(submit, { op: 'sceneSave', name, on: withInputs.checked }, fail.tell);
    if (reply?.ok) {
      nameInput.value = '';
      closeForm();
    }
  });
  edit.addEventListener('click', () => {
    editing = !editing;
    draw();
  });

  // Renaming, in the edit mode: the scene keeps its values and its schedule rules.
  const renameId = nextId();
  const renameInput = el('input', { type: 'text', id: renameId, maxLength: 40, autocomplete: 'off' });
  let renaming = '';
  const renameForm = el(
    'form',
    { class: 'rename-scene', hidden: true },
    el('label', { htmlFor: renameId, text: T.newName }),
    renameInput,
    el('div', { class: 'row buttons' }, el('button', { type: 'submit', class: 'primary', text: T.rename }), el('button', { type: 'button', text: T.cancel, onclick: () => (renameForm.hidden = true) })),
  );
  const openRename = (name) => {
    renaming = name;
    renameInput.value = name;
    renameForm.hidden = false;
    fail.tell('');
    renameInput.focus();
  };
  renameForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const to = sceneName(renameInput.value);
    if (!to) return fail.tell(T.badSceneName);
    const reply = await act(renameForm.querySelector('button[type=submit]'), { op: 'sceneRename', name: renaming, to }, fail.tell);
    if (reply?.ok) renameForm.hidden = true;
  });

  function draw() {
    edit.textContent = editing ? T.editDone : T.editScenes;
    edit.hidden = names.length === 0;
    if (names.length === 0) editing = false;
    list.hidden = names.length === 0;
    list.replaceChildren(
      ...names.flatMap((name) => {
        const b = el('button', { type: 'button', class: editing ? 'delete' : '', text: editing ? T.deleteScene(name) : name });
        b.addEventListener('click', () => act(b, editing ? { op: 'sceneDelete', name } : { op: 'sceneApply', name }, fail.tell));
        if (!editing) return [b];
        const r = el('button', { type: 'button', class: 'rename', text: T.renameScene(name) });
        r.addEventListener('click', () => openRename(name));
        return [r, b];
      }),
    );
    if (!editing) renameForm.hidden = true;
  }

  updaters.set('scenes', (s) => {
    const now = Array.isArray(s.scenes) ? s.scenes.filter((n) => typeof n === 'string') : [];
    if (JSON.stringify(now) !== JSON.stringify(names)) {
      names = now;
      draw();
    }
    const n = s.nextSchedule;
    next.hidden = !(n && Number.isFinite(n.at) && typeof n.scene === 'string');
    if (!next.hidden) {
      // To the nearest minute: the offset is only known to about a second, and a rule at 21:30
      // must not read 21:29.
      const at = new Date(Math.round((n.at * 1000 - clockOffset) / 60000) * 60000);
      next.textContent = T.nextSchedule(at.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' }), n.scene);
    }
  });
  draw();
  return el('section', { class: 'card scenes-card' }, el('h2', { text: T.scenes }), list, next, el('div', { class: 'row buttons' }, saveOpen, edit), saveForm, renameForm, fail.line);
}

// Schedule rules: each on a line with its delete button, and a form that adds one (a saved scene,
// a time or sunrise/sunset with a shift, the weekdays).
function schedulesPart() {
  const fail = failLine('schedules');
  const list = el('ul', { class: 'rules' });
  const none = el('p', { class: 'note', text: T.noSchedules });
  let drawn = '';

  const field = (label, control) => {
    control.id = nextId();
    return el('div', { class: 'row' }, el('label', { htmlFor: control.id, text: label }), control);
  };
  const scene = el('select', {});
  const kind = el('select', {}, el('option', { value: 'time', text: T.atTime }), el('option', { value: 'sunrise', text: T.atSunrise }), el('option', { value: 'sunset', text: T.atSunset }));
  const time = el('input', { type: 'time', value: '07:00' });
  const shift = el('input', { type: 'number', min: -720, max: 720, step: 1, value: 0, inputMode: 'numeric' });
  const timeRow = field(T.clockTime, time);
  const shiftRow = field(T.shiftMinutes, shift);
  const days = T.dayNames.map((name) => {
    const box = el('input', { type: 'checkbox', id: nextId(), checked: true });
    return { box, label: el('label', { class: 'day' }, box, name) };
  });
  const follow = () => {
    timeRow.hidden = kind.value !== 'time';
    shiftRow.hidden = kind.value === 'time';
  };
  kind.addEventListener('change', follow);
  follow();
  const open = el('button', { type: 'button', text: T.addSchedule });
  const form = el(
    'form',
    { class: 'add-rule', hidden: true },
    field(T.scheduleScene, scene),
    field(T.scheduleWhen, kind),
    timeRow,
    shiftRow,
    el('fieldset', { class: 'days' }, el('legend', { text: T.scheduleDays }), ...days.map((d) => d.label)),
    el('div', { class: 'row buttons' }, el('button', { type: 'submit', class: 'primary', text: T.add }), el('button', { type: 'button', text: T.cancel, onclick: () => closeForm() })),
  );
  const closeForm = () => {
    form.hidden = true;
    open.hidden = false;
  };
  open.addEventListener('click', () => {
    form.hidden = false;
    open.hidden = true;
    fail.tell('');
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const when = composeWhen(kind.value, time.value, shift.value);
    const chosen = composeDays(days.map((d) => d.box.checked));
    if (!when || chosen === 0) return fail.tell(T.badRule);
    const reply = await act(form.querySelector('button[type=submit]'), { op: 'scheduleAdd', name: scene.value, when, days: chosen }, fail.tell);
    if (reply?.ok) closeForm();
  });

  updaters.set('schedules', (s) => {
    const rules = Array.isArray(s.schedules) ? s.schedules : [];
    const scenes = Array.isArray(s.scenes) ? s.scenes.filter((n) => typeof n === 'string') : [];
    const now = JSON.stringify([rules, scenes]);
    if (now === drawn) return;
    drawn = now;
    none.hidden = rules.length > 0;
    list.replaceChildren(
      ...rules.map((rule, index) => {
        const line = ruleText(rule, T);
        const b = el('button', { type: 'button', class: 'delete', text: '×', 'aria-label': T.deleteRule(line), title: T.deleteRule(line) });
        // By its place in the list, as the helper numbers the rules.
        b.addEventListener('click', () => act(b, { op: 'scheduleDelete', value: index }, fail.tell));
        return el('li', {}, el('span', { text: line }), b);
      }),
    );
    const chosen = scene.value;
    scene.replaceChildren(...scenes.map((n) => el('option', { value: n, text: n })));
    if (scenes.includes(chosen)) scene.value = chosen;
    open.disabled = scenes.length === 0;
  });
  return el('section', { class: 'card schedules-card' }, el('h2', { text: T.schedules }), list, none, el('div', { class: 'row buttons' }, open), form, fail.line);
}

// One slider per code for every monitor at once, as a share of each monitor's own maximum.
function allMonitorsPart(s) {
  const section = el('section', { class: 'card all' }, el('h2', { text: T.allMonitors }));
  for (const code of allMonitorsCodes(s)) {
    const key = `all\u0000\u0000${code}`;
    const averageNote = el('span', { class: 'note average', text: ` (${T.average})`, hidden: true });
    const r = range(key, T.codes[codeName(code)] || String(code), 100, allMonitorsValue(s, code).value, averageNote);
    updaters.set(key, (st) => {
      if (!settled(key)) return;
      const { value, mixed } = allMonitorsValue(st, code);
      r.showValue(value);
      averageNote.hidden = !mixed;
    });
    section.append(r.row);
  }
  return section;
}

function computerPart(s) {
  const section = el('section', { class: 'card computer' }, el('h2', { id: 'computer-name' }));
  updaters.set('computer-name', (st) => {
    $('computer-name').textContent = `${T.computer}: ${st.macName}`;
  });
  if (s.volume !== undefined) {
    const r = range('macVolume', T.volume, 100, s.volume);
    updaters.set('macVolume', (st) => {
      if (st.volume !== undefined && settled('macVolume')) r.showValue(st.volume);
    });
    section.append(r.row);
  }
  if (s.muted !== undefined) {
    const c = checkbox('macMute', T.mute, (on) => ({ op: 'macMute', on }));
    updaters.set('macMute', (st) => {
      if (st.muted !== undefined && !c.input.disabled) c.input.checked = st.muted;
    });
    section.append(c.row);
  }
  const k = checkbox('keepAwake', T.keepAwake, (on) => ({ op: 'keepAwake', on }));
  updaters.set('keepAwake', (st) => {
    if (!k.input.disabled) k.input.checked = !!st.keepAwake;
  });
  section.append(
    k.row,
    ...buttons(action(T.sleep, { op: 'displaySleep' }, '', 'displaySleep'), action(T.wake, { op: 'displayWake' }, '', 'displayWake')),
    ...buttons(action(T.refresh, { op: 'refresh', on: true }, '', 'refresh')),
  );
  return section;
}

function render(state) {
  lastState = state;
  // Rebuild only when what is shown changes shape; otherwise update values in place, so a control
  // in the user's hand is never replaced under the thumb.
  const next = JSON.stringify([
    state.displays.map((d) => [d.id, d.name, d.features, d.maxes, d.keepSettings !== undefined]),
    state.volume !== undefined,
    state.muted !== undefined,
    Array.isArray(state.scenes),
    Array.isArray(state.schedules),
  ]);
  if (next !== shape) {
    shape = next;
    updaters.clear();
    failSpots.clear();
    const parts = [];
    // Only a helper that keeps scenes sends the list (always, empty or not).
    if (Array.isArray(state.scenes)) parts.push(scenesPart());
    if (allMonitorsCodes(state).length > 0) parts.push(allMonitorsPart(state));
    parts.push(...state.displays.map((d) => displayPart({ ...d, __state: state })));
    if (state.displays.length === 0) parts.push(el('p', { class: 'card note', text: T.noDisplays }));
    // Rules only where the helper keeps them; set up now and then, so below the everyday controls
    // (the next one is told in the scenes card).
    if (Array.isArray(state.schedules)) parts.push(schedulesPart());
    parts.push(computerPart(state));
    $('panels').replaceChildren(...parts);
  }
  for (const update of updaters.values()) update(state);
  $('version').textContent = `${T.version} ${state.appVersion}`;
  // For measuring: the moment the first controls are on screen after opening the page.
  if (performance.getEntriesByName('kestrovane-controls').length === 0) performance.mark('kestrovane-controls');
}

// ---- start ----

loadLabels()
  .catch(() => {})
  .finally(connect);
