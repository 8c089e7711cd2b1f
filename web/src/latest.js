// At most one change per control on its way to the helper: while one is in flight, later values
// wait in a single slot, each replacing the one before; when the answer arrives the newest waiting
// value goes out. A long drag therefore ends with the final value and never replays a backlog.
export class LatestOnly {
  constructor(send) {
    this.send = send; // (key, value) => Promise
    this.slots = new Map();
  }

  set(key, value) {
    let slot = this.slots.get(key);
    if (!slot) {
      slot = { busy: false, waiting: undefined };
      this.slots.set(key, slot);
    }
    if (slot.busy) {
      slot.waiting = value;
      return;
    }
    this.#go(key, slot, value);
  }

  // True while a value of this control is on its way or waiting.
  pending(key) {
    const slot = this.slots.get(key);
    return !!slot && (slot.busy || slot.waiting !== undefined);
  }

  #go(key, slot, value) {
    slot.busy = true;
    Promise.resolve()
      .then(() => this.send(key, value))
      .catch(() => {})
      .finally(() => {
        slot.busy = false;
        if (slot.waiting !== undefined) {
          const next = slot.waiting;
          slot.waiting = undefined;
          this.#go(key, slot, next);
        } else if (this.onIdle) {
          this.onIdle(key);
        }
      });
  }
}
