// Remembers scroll offsets by key across full renders; bounded so a long session cannot grow it.
export const SCROLL_MEMORY_LIMIT = 64;

export class ScrollMemory {
  constructor(limit = SCROLL_MEMORY_LIMIT) {
    this.limit = limit;
    this.offsets = new Map();
  }

  save(key, left, top) {
    // Saving moves the key to the end, so the oldest keys are the ones dropped.
    this.offsets.delete(key);
    this.offsets.set(key, { left, top });
    while (this.offsets.size > this.limit) this.offsets.delete(this.offsets.keys().next().value);
  }

  get(key) {
    return this.offsets.get(key) ?? { left: 0, top: 0 };
  }

  has(key) {
    return this.offsets.has(key);
  }

  clear() {
    this.offsets.clear();
  }
}
