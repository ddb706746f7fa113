// Closing the window while work runs: the window asks the page first (the event
// "oskavel-close-requested", which the page cancels to keep the window open). Running work gets
// the question its own Cancel asks, saying what closing keeps: for a deep scan, whether the job
// can be resumed, which its source image can until PhotoRec has begun to carve it. Once the user
// confirms, the work is stopped and the window says what the stop waits for; it closes when the
// work has ended, or after STOP_WAIT_MS, whichever comes first. Past that bound the native side
// goes on stopping what holds a source offline before the process ends. A second close meanwhile
// closes at once. Waiting never holds the window's thread: the page only looks again every
// STOP_POLL_MS.
import { formatDuration } from '../../lib/format.js';

export const CLOSE_REQUEST_EVENT = 'oskavel-close-requested';
const STOP_WAIT_MS = 60_000;
const STOP_POLL_MS = 100;

/** What closing would stop now: "scan", "recovery", "undelete", or null for nothing. */
export function runningWork(state) {
  if (state.screen === 'scan' && !state.scanFailure) return 'scan';
  if (state.screen === 'recovering') return 'recovery';
  if (state.screen === 'filesystem-recovering') return 'undelete';
  return null;
}

/**
 * Whether a new image-first scan waits for the administrator: it has copied nothing yet, and a
 * prompt that is then declined keeps nothing to resume (a resumed job keeps its image either way).
 */
function awaitsFirstApproval(state) {
  return state.scanStage === 'approval' && !state.scanResumed;
}

/** Whether the deep scan on screen, stopped now, can be resumed from the history afterwards. */
export function resumableIfStopped(state) {
  return state.scanKind === 'deep' && state.scanImageFirst && state.scanStage !== 'carving' && !awaitsFirstApproval(state);
}

/** What closing during the scan on screen keeps. */
export function closeScanText(state) {
  if (state.scanKind === 'filesystem') {
    return 'Closing Oskavel stops the partition search. Nothing on the source is changed, and the search starts again next time.';
  }
  if (state.scanKind === 'deep') {
    if (state.scanImageFirst && awaitsFirstApproval(state)) {
      return 'Closing Oskavel stops the scan as soon as the administrator prompt is answered. Nothing has been copied from the source yet: if you approve, the scan can be resumed from Recent recovery jobs when you open Oskavel again; if you cancel, nothing is kept and a new deep scan starts it again.';
    }
    if (resumableIfStopped(state)) {
      return 'Closing Oskavel stops the scan. The source image copied so far is checkpointed: resume it from Recent recovery jobs when you open Oskavel again.';
    }
    return 'Closing Oskavel stops the scan. The files found so far stay available to review, but the file search can’t be resumed: a new deep scan starts it again.';
  }
  return 'Closing Oskavel stops the scan. You can still review every file found so far. Stopping won’t change the source.';
}

/** What the stop of `work` waits for before the window closes. */
export function stopWaitText(state, work) {
  if (work === 'recovery') return 'Waiting for the file being copied to be finished.';
  // An analysis still waiting for approval can stop only once the prompt is answered. (An
  // undelete's cancel ends it on the page at once, so nothing is waited for here.)
  if (work === 'scan' && state.scanKind === 'filesystem' && state.scanProgress?.awaitingApproval) {
    return 'Waiting for the administrator prompt to be answered: the partition search stops as soon as it is.';
  }
  if (work === 'undelete') return 'Waiting for the undelete to stop and for the disk to be put back as it was.';
  if (state.scanKind === 'filesystem') return 'Waiting for the partition search to stop.';
  if (state.scanKind !== 'deep') return 'Waiting for the scan to save the files found so far.';
  if (state.scanStage === 'approval') return 'Waiting for the administrator prompt to be answered: the scan stops as soon as it is.';
  if (resumableIfStopped(state)) return 'Waiting for the source image to reach a safe checkpoint and for the source to be put back as it was.';
  return 'Waiting for PhotoRec to stop and for the files it found to be saved.';
}

/** The line under it: how long it has waited, and what happens if the wait runs out. */
export function stopWaitStatus(work, waitedMs) {
  const waited = `Oskavel closes by itself once it has stopped (waiting ${formatDuration(waitedMs)}).`;
  if (work === 'recovery') return `${waited} If that takes more than a minute, the window closes anyway.`;
  return `${waited} If that takes more than a minute, the window closes anyway and Oskavel finishes stopping it in the background; opening Oskavel again waits until it has.`;
}

export const closingFlow = {
  name: 'closing',

  // `work`: what was stopped; `promisedResume`: whether the question said the job can be resumed.
  runtime: () => ({ closing: false, work: null, promisedResume: false, startedAt: 0 }),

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
    closing: (app) => {
      const { work, startedAt } = app.runtime.closing;
      return {
        title: work === 'scan' ? 'Stopping the scan before Oskavel closes' : 'Stopping the recovery before Oskavel closes',
        text: stopWaitText(app.state, work),
        status: stopWaitStatus(work, Date.now() - startedAt),
        lasting: true,
      };
    },
  },

  methods: {
    /** The window asks before it closes: true keeps it open while the user answers. */
    askBeforeClosing() {
      const work = runningWork(this.state);
      if (!work || this.runtime.closing.closing) return false;
      this.openModal(work === 'scan' ? 'close-scan' : 'close-recovery');
      return true;
    },

    /**
     * Stops the work as its own Cancel does, then closes the window once it has ended. A scan
     * whose end leaves the history offering less than the question promised (its carving began
     * as the stop was asked) keeps the window open and says so.
     */
    async stopAndClose(stop) {
      const own = this.runtime.closing;
      if (own.closing) return;
      const work = runningWork(this.state);
      Object.assign(own, {
        closing: true, work, promisedResume: work === 'scan' && resumableIfStopped(this.state), startedAt: Date.now(),
      });
      await stop();
      this.state.modal = 'closing';
      this.render();
      const deadline = own.startedAt + STOP_WAIT_MS;
      while (runningWork(this.state) && Date.now() < deadline) {
        await new Promise((resolve) => { this.win.setTimeout(resolve, STOP_POLL_MS); });
        this.updateClosingNotice();
      }
      if (own.promisedResume && this.state.scanCanceled && this.state.scanResumable === false) {
        own.closing = false;
        this.state.modal = null;
        this.render();
        const listed = this.state.screen === 'results' ? ' The files it found are listed here.' : '';
        this.toast(`Oskavel stayed open: the scan had begun its file search when it stopped, so it can’t be resumed.${listed} Close Oskavel again when you are done.`, 'warning');
        return;
      }
      await this.closeWindow();
    },

    /** The notice's texts as the stop goes on, written in place. */
    updateClosingNotice() {
      if (this.state.modal !== 'closing') return;
      const notice = this.modals.closing(this);
      this.setText(this.root, 'modal-text', notice.text);
      this.setText(this.root, 'modal-status', notice.status);
    },

    /** Through the window's own close, which the page's window.close() is not always allowed. */
    async closeWindow() {
      try {
        if (await this.backend.closeWindow()) return;
      } catch {
        // The page's own close below.
      }
      this.win.close();
    },
  },
};
