import { DemoBackend } from './demo.js';
import { NativeBackend } from './native.js';

/** The bridge for this page: native inside the application window, the demo anywhere else. */
export function createBackend(win) {
  const host = win.__OSKAVEL_HOST__;
  return host && typeof host.invoke === 'function' ? new NativeBackend(host) : new DemoBackend();
}
