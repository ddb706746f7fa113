// Internal events between the bridge and the screens.
export class EventHub {
  constructor() {
    this.handlers = new Map();
  }

  on(name, handler) {
    if (!this.handlers.has(name)) this.handlers.set(name, new Set());
    this.handlers.get(name).add(handler);
    return () => this.handlers.get(name)?.delete(handler);
  }

  emit(name, value) {
    for (const handler of [...(this.handlers.get(name) ?? [])]) {
      try {
        handler(value);
      } catch (error) {
        // One broken handler must not keep the others from hearing the event.
        queueMicrotask(() => { throw error; });
      }
    }
  }
}
