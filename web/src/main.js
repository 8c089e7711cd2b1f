import * as P from './protocol.js';
import { LatestOnly } from './latest.js';
import { pickLanguage, texts, helperMessage, repairNotice, defaultDeviceName, valueLabel as labelIn } from './i18n.js';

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
  command({ op: 'watch' }).catch(() => {});
}

// ---- connection ----

let ws = null;
let backoff = 1000;
let macId = null;
let macName = '';
let creds = null;
let pairing = null;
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
  const name = $('device-name');
  if (!name.value) name.value = defaultDeviceName(lang, navigator.userAgent);
  $('pair-mac').textContent = macName;
  $('pair-notice').textContent = notice;
  $('pair-retry').hidden = true;
  show('pairing');
  const { privateKey, publicKey } = P.newKeyPair();
  pairing = { deviceId: P.randomId(), privateKey, publicKey, macPub: null };
  $('code').textContent = T.waitingCode;
  $('code').classList.add('waiting');
  sendEnvelope({ type: 'pairRequest', deviceId: pairing.deviceId, deviceName: name.value.trim() || name.placeholder, pub: P.toBase64(publicKey) });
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
    $('pair-notice').textContent = `${T.refused} ${e.message ? helperMessage(lang, e.message) : ''}`.trim();
    $('pair-retry').hidden = false;
    pairing = null;
    return;
  }
  let key = null;
  try {
    if (pairing.macPub && e.macId === macId) key = P.deriveKey(pairing.privateKey, pairing.macPub, pairing.deviceId, macId);
  } catch {
    key = null;
  }
  if (!key || !P.pairResultValid(key, pairing.deviceId, macId, e.mac)) {
    $('pair-notice').textContent = T.badPair;
    $('pair-retry').hidden = false;
    pairing = null;
    return;
  }
  savePairing(macId, pairing.deviceId, key);
  creds = { deviceId: pairing.deviceId, key };
  pairing = null;
  command({ op: 'watch' }).catch(() => {});
}

$('pair-form').addEventListener('submit', (event) => {
  event.preventDefault();
  startPairing();
});
$('pair-retry').addEventListener('click', () => startPairing());

// ---- signed requests ----

// Resolves with the reply, the key that signed the request (the answer is verified with it) and
// the device id. `quiet`: the status line does not report the answer.
function signedCommand(cmd, { quiet = false } = {}) {
  return new Promise((resolve, reject) => {
    const signer = currentCreds();
    if (!ws || ws.readyState !== WebSocket.OPEN || !signer) return reject(new Error('offline'));
    const id = P.randomId();
    const { key, deviceId } = signer;
    inFlight.set(id, { resolve: (reply) => resolve({ reply, key, deviceId }), reject, key, quiet });
    const ts = P.timestamp(Date.now(), clockOffset);
    sendEnvelope(P.request({ key, deviceId, id, ts, nonce: P.nonce(), command: cmd }));
  });
}

const command = (cmd) => signedCommand(cmd).then(({ reply }) => reply);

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
    if (reply.ok) status(T.done);
    else status(helperMessage(lang, reply.message || ''), true);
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
    startPairing(repairNotice(lang, e.message));
    return;
  }
  if (e.message === '時計が大きくずれています') {
    // Measure the computer's clock again; the next request uses it.
    loadLabels().catch(() => {});
  }
  if (pairing) $('pair-notice').textContent = helperMessage(lang, e.message || '');
  else status(helperMessage(lang, e.message || ''), true);
}

// ---- controls ----

let uid = 0;
const nextId = () => `c${++uid}`;

const sliders = new LatestOnly((key, value) => command(sliderCommand(key, value)));
const dragging = new Set();
const updaters = new Map(); // control key -> (state) => void
let shape = '';
let lastState = null;

function sliderCommand(key, value) {
  if (key === 'macVolume') return { op: 'macVolume', value };
  const [, display, code] = key.split('\u0000');
  return { op: 'set', display, code: Number(code), value };
}

sliders.onIdle = (key) => {
  if (!dragging.has(key) && lastState) updaters.get(key)?.(lastState);
};

function settled(key) {
  return !dragging.has(key) && !sliders.pending(key);
}

function range(key, label, max, initial) {
  const id = nextId();
  const input = el('input', { type: 'range', id, min: 0, max, step: 1, value: initial ?? 0 });
  const out = el('output', { htmlFor: id, text: initial ?? '–' });
  input.addEventListener('input', () => {
    dragging.add(key);
    out.textContent = input.value;
    sliders.set(key, Number(input.value));
  });
  input.addEventListener('change', () => {
    dragging.delete(key);
    if (!sliders.pending(key) && lastState) updaters.get(key)?.(lastState);
  });
  const row = el('div', { class: 'row range' }, el('label', { htmlFor: id, text: label }), out, input);
  return { row, input, out };
}

function action(label, cmd, cls = '') {
  const b = el('button', { type: 'button', class: cls, text: label });
  b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      await command(typeof cmd === 'function' ? cmd() : cmd);
    } catch {
      // The banner or the status line already says what happened.
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

function checkbox(key, label, onToggle) {
  const id = nextId();
  const input = el('input', { type: 'checkbox', id, role: 'switch' });
  input.addEventListener('change', async () => {
    input.disabled = true;
    try {
      await command(onToggle(input.checked));
    } catch {
      // see action()
    } finally {
      input.disabled = false;
    }
  });
  return { row: el('div', { class: 'row switch' }, input, el('label', { htmlFor: id, text: label })), input };
}

const codeName = (code) => vcp.codes[String(code)];
const CONTINUOUS = ['brightness', 'contrast', 'volume', 'sharpness'];
const LISTED = ['input', 'colorPreset', 'pictureMode'];

function displayPart(d) {
  const section = el('section', { class: 'card display' }, el('h2', { text: d.name }));
  const sKey = (code) => `set\u0000${d.id}\u0000${code}`;
  const find = (s) => s.displays.find((x) => x.id === d.id);
  const value = (s, code) => find(s)?.values?.[String(code)];
  for (const f of d.features) {
    const name = codeName(f.code);
    const label = T.codes[name] || name;
    const key = sKey(f.code);
    if (CONTINUOUS.includes(name) && f.values.length === 0) {
      const max = d.maxes[String(f.code)] ?? 100;
      const r = range(key, label, max, value(d.__state, f.code));
      updaters.set(key, (s) => {
        const v = value(s, f.code);
        if (v !== undefined && settled(key)) {
          r.input.value = v;
          r.out.textContent = v;
        }
      });
      section.append(r.row);
    } else if (LISTED.includes(name) && f.values.length > 0) {
      const id = nextId();
      const select = el('select', { id });
      for (const v of f.values) select.append(el('option', { value: String(v), text: valueLabel(f.code, v) }));
      select.addEventListener('change', async () => {
        select.disabled = true;
        try {
          await command({ op: 'set', display: d.id, code: f.code, value: Number(select.value) });
        } catch {
          // see action()
        } finally {
          select.disabled = false;
        }
      });
      updaters.set(key, (s) => {
        const v = value(s, f.code);
        if (v === undefined) return;
        if (![...select.options].some((o) => o.value === String(v))) {
          select.append(el('option', { value: String(v), text: valueLabel(f.code, v) }));
        }
        if (!select.disabled) select.value = String(v);
      });
      section.append(el('div', { class: 'row select' }, el('label', { htmlFor: id, text: label }), select));
    } else if (name === 'mute') {
      // MCCS: 1 is muted, 2 is not.
      const c = checkbox(key, label, (on) => ({ op: 'set', display: d.id, code: f.code, value: on ? 1 : 2 }));
      updaters.set(key, (s) => {
        const v = value(s, f.code);
        if (v !== undefined && !c.input.disabled) c.input.checked = v === 1;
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
      back.hidden = m === undefined;
      note.textContent = m === undefined ? '' : T.remembered + valueLabel(0x60, m);
      remember.hidden = value(s, 0x60) === undefined;
    });
    section.append(el('div', { class: 'row buttons' }, back, remember), note);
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
      if (st.volume !== undefined && settled('macVolume')) {
        r.input.value = st.volume;
        r.out.textContent = st.volume;
      }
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
    el('div', { class: 'row buttons' }, action(T.sleep, { op: 'displaySleep' }), action(T.wake, { op: 'displayWake' })),
    el('div', { class: 'row buttons' }, action(T.refresh, { op: 'refresh', on: true })),
  );
  return section;
}

function render(state) {
  lastState = state;
  // Rebuild only when what is shown changes shape; otherwise update values in place, so a control
  // in the user's hand is never replaced under the thumb.
  const next = JSON.stringify([
    state.displays.map((d) => [d.id, d.name, d.features, d.maxes]),
    state.volume !== undefined,
    state.muted !== undefined,
  ]);
  if (next !== shape) {
    shape = next;
    updaters.clear();
    const parts = state.displays.map((d) => displayPart({ ...d, __state: state }));
    if (parts.length === 0) parts.push(el('p', { class: 'card note', text: T.noDisplays }));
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
