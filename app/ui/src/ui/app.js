// The page's controller: the shell and the flows put together. Each flow brings its part of the
// view state, its own bookkeeping, and the actions, changes, bridge events, modals, screens and
// methods it handles; see flows/compose.js for what a flow may bring.
import { analysisFlow } from './flows/analysis.js';
import { CLOSE_REQUEST_EVENT, closingFlow } from './flows/closing.js';
import { composeFlows } from './flows/compose.js';
import { historyFlow } from './flows/history.js';
import { recoveryFlow } from './flows/recovery.js';
import { reviewFlow } from './flows/review.js';
import { scanFlow } from './flows/scan.js';
import { sourceFlow } from './flows/source.js';
import { shell } from './shell.js';

const FLOWS = [shell, sourceFlow, scanFlow, historyFlow, reviewFlow, recoveryFlow, analysisFlow, closingFlow];

export class App {
  constructor({ root, toastRoot, backend, win, doc }) {
    this.root = root;
    this.toastRoot = toastRoot;
    this.backend = backend;
    this.win = win;
    this.doc = doc;
    this.mode = backend.mode;
    // The view state, each flow's runtime, and the tables the shell routes input through.
    const { methods, events, startOver, ...parts } = composeFlows(FLOWS);
    Object.assign(this, parts);
    this.startOverSteps = startOver;
    for (const [name, method] of Object.entries(methods)) {
      if (name in this) throw new Error(`method "${name}" is already taken`);
      this[name] = method;
    }

    root.addEventListener('click', (event) => this.onClick(event));
    root.addEventListener('change', (event) => this.onChange(event));
    root.addEventListener('input', (event) => this.onInput(event));
    doc.addEventListener('keydown', (event) => this.onKeyDown(event));
    win.addEventListener(CLOSE_REQUEST_EVENT, (event) => { if (this.askBeforeClosing()) event.preventDefault(); });
    // Events that come while a page loaded again finds its way back to the job it showed: held,
    // and handled in order once the page follows that job. Handled at once, they would be read
    // by a page that does not yet know the job (a deep scan's end taken for a quick scan's).
    this.heldEvents = null;
    for (const [name, handle] of Object.entries(events)) {
      backend.on(name, (payload) => {
        if (this.heldEvents) this.heldEvents.push(() => handle(this, payload));
        else handle(this, payload);
      });
    }
  }

  async start() {
    // Read before the first render writes the address anew.
    const shownJob = this.jobInAddress();
    if (shownJob) this.heldEvents = [];
    this.render();
    let status;
    try {
      await this.backend.initialize();
      status = await this.backend.engineStatus();
    } catch {
      status = null;
    }
    this.state.engineStatus = status ?? { ready: false, deepScanReady: false, filesystemScanReady: false };
    this.render();
    try {
      await Promise.all([this.refreshDevices(), this.loadHistory()]);
      await this.returnToJob(shownJob);
    } finally {
      this.releaseHeldEvents();
    }
  }

  /** Handles the events held while the page returned to its job, in the order they came. */
  releaseHeldEvents() {
    const held = this.heldEvents ?? [];
    this.heldEvents = null;
    for (const handle of held) {
      try {
        handle();
      } catch (error) {
        // One broken handler must not keep the others from hearing their event.
        queueMicrotask(() => { throw error; });
      }
    }
  }

  /** Every flow forgets the review it held ("New scan", or another job from the history). */
  startOver() {
    for (const step of this.startOverSteps) step.call(this);
  }
}
