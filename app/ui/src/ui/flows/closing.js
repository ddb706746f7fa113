// Closing the window while work runs: the window asks the page first (the event
// "oskavel-close-requested", which the page cancels to keep the window open). Running work gets
// the question its own Cancel asks, saying what closing keeps; once the user confirms, the work is
// stopped, and the window closes when it has ended or after a while, whichever comes first. A
// second close meanwhile closes at once: the native side stops what still runs when the window goes.
import { isLiveSource } from '../../lib/sources.js';

export const CLOSE_REQUEST_EVENT = 'oskavel-close-requested';
// How long a confirmed close waits for the stopped work to end; the native side stops what is
// still running when the window goes.
const STOP_WAIT_MS = 20_000;
const STOP_POLL_MS = 100;

/** What closing would stop now: "scan", "recovery", "undelete", or null for nothing. */
export function runningWork(state) {
  if (state.screen === 'scan' && !state.scanFailure) return 'scan';
  if (state.screen === 'recovering') return 'recovery';
  if (state.screen === 'filesystem-recovering') return 'undelete';
  return null;
}

/** What closing during the scan on screen keeps. */
export function closeScanText(state) {
  if (state.scanKind === 'filesystem') {
    return 'Closing Oskavel stops the partition search. Nothing on the source is changed, and the search starts again next time.';
  }
  if (state.scanKind === 'deep') {
    if (isLiveSource(state.source) && (state.scanProgress?.phase ?? 'filesystem') === 'filesystem') {
      return 'Closing Oskavel stops the scan. The source image copied so far is checkpointed: resume it from Recent recovery jobs when you open Oskavel again.';
    }
    return 'Closing Oskavel stops the scan. The files found so far stay available to review, but the file search can’t be resumed: a new deep scan starts it again.';
  }
  return 'Closing Oskavel stops the scan. You can still review every file found so far. Stopping won’t change the source.';
}

export const closingFlow = {
  name: 'closing',

  runtime: () => ({ closing: false }),

  actions: {
    'confirm-close-scan': (app) => app.stopAndClose(() => app.confirmCancelScan()),
    'confirm-close-recovery': (app) => app.stopAndClose(() => app.confirmCancelRecovery()),
  },

  modals: {
    'close-scan': (app) => ({
      title: 'Stop this scan?',
      text: closeScanText(app.state),
      keep: 'Keep scanning',
      confirm: 'Stop and close',
      action: 'confirm-close-scan',
      returnFocus: '[data-action="cancel-scan"]',
    }),
    'close-recovery': () => ({
      title: 'Cancel recovery?',
      text: 'Closing Oskavel cancels the recovery. Files already copied will stay in the destination. Starting this selection again may create numbered duplicates.',
      keep: 'Keep recovering',
      confirm: 'Cancel and close',
      action: 'confirm-close-recovery',
      returnFocus: '[data-action="cancel-recovery"]',
    }),
  },

  methods: {
    /** The window asks before it closes: true keeps it open while the user answers. */
    askBeforeClosing() {
      const work = runningWork(this.state);
      if (!work || this.runtime.closing.closing) return false;
      this.openModal(work === 'scan' ? 'close-scan' : 'close-recovery');
      return true;
    },

    /** Stops the work as its own Cancel does, then closes the window once it has ended. */
    async stopAndClose(stop) {
      const own = this.runtime.closing;
      if (own.closing) return;
      own.closing = true;
      const work = runningWork(this.state);
      this.toast(work === 'scan' ? 'Stopping the scan. Oskavel closes when it has stopped.' : 'Canceling the recovery. Oskavel closes when it has stopped.');
      await stop();
      const deadline = Date.now() + STOP_WAIT_MS;
      while (runningWork(this.state) && Date.now() < deadline) {
        await new Promise((resolve) => { this.win.setTimeout(resolve, STOP_POLL_MS); });
      }
      this.win.close();
    },
  },
};
