// The local job history (only inside the application window): listing it, reopening a job's
// results, resuming a paused source image, and removing a job after the user confirms it.
import { failureText, normalizeError } from '../../lib/errors.js';
import { lastPathComponent } from '../../lib/format.js';
import { canReopen, resumedProgress } from '../../lib/progress.js';
import { attributeValue } from '../shell.js';

const isRunning = (entry) => ['queued', 'scanning', 'indexing'].includes(entry.status);

function historyFields() {
  return {
    jobHistory: [],
    jobHistoryStatus: 'idle',
    jobHistoryError: null,
    // The job whose removal the open question asks about.
    jobToRemove: null,
  };
}

export const historyFlow = {
  name: 'history',

  state: historyFields,

  // Bumped by every load, so that only the latest list is shown.
  runtime: () => ({ loadGeneration: 0 }),

  actions: {
    'refresh-history': (app) => app.loadHistory(),
    'reopen-job': (app, element) => app.reopenJob(element.dataset.jobId),
    'resume-job': (app, element) => app.resumeJob(element.dataset.jobId),
    'delete-job': (app, element) => app.askToRemoveJob(element.dataset.jobId),
    'confirm-delete-job': (app) => app.removeJob(),
  },

  modals: {
    'delete-job': (app) => {
      const entry = app.historyEntry(app.state.jobToRemove);
      if (!entry) return null;
      const name = entry.sourcePath ? lastPathComponent(entry.sourcePath) : 'this job';
      const image = entry.acquisitionStatus ? 'Its backend-created source image and checkpoint will also be permanently removed. ' : '';
      return {
        title: `Remove ${name} from local history?`,
        text: `${image}Recovered files will not be deleted.`,
        keep: 'Keep in history',
        confirm: 'Remove from history',
        action: 'confirm-delete-job',
        returnFocus: `[data-action="delete-job"][data-job-id="${attributeValue(entry.id)}"]`,
      };
    },
  },

  methods: {
    async loadHistory() {
      if (this.mode !== 'native') return;
      const { state } = this;
      const own = this.runtime.history;
      const generation = ++own.loadGeneration;
      state.jobHistoryStatus = 'loading';
      state.jobHistoryError = null;
      if (state.screen === 'source') this.render();
      try {
        const entries = await this.backend.scanHistory();
        if (generation !== own.loadGeneration) return;
        state.jobHistory = entries;
        state.jobHistoryStatus = 'ready';
      } catch (failure) {
        if (generation !== own.loadGeneration) return;
        state.jobHistoryStatus = 'error';
        state.jobHistoryError = failureText(failure, 'Local job history is unavailable.');
      }
      if (state.screen === 'source') this.render();
    },

    historyEntry(jobId) {
      return this.state.jobHistory.find((entry) => entry.id === jobId);
    },

    /** Leaves the current review for a job from the history: everything else starts over. */
    enterJob(entry) {
      this.startOver();
      this.state.scanId = entry.id;
    },

    reopenJob(jobId) {
      const entry = this.historyEntry(jobId);
      if (!entry || !canReopen(entry)) return;
      const { state } = this;
      this.enterJob(entry);
      state.scanKind = entry.sourceKind === 'folder' ? 'quick' : 'deep';
      state.historyRequiresVerifiedDestination = entry.sourceKind === 'device' || entry.sourceKind === 'disk_image';
      state.scanWarnings = entry.errorMessage ? [entry.errorMessage] : [];
      state.scanPartial = entry.status === 'failed' || entry.status === 'cancelled';
      // A stopped or interrupted job says so, not that parts of the source were unreadable.
      state.scanCanceled = entry.status === 'cancelled';
      state.scanInterrupted = entry.status === 'failed';
      state.scanStopReason = entry.stopReason ?? null;
      state.scanKeptIn = entry.workingOutputPath ?? null;
      state.resultTotalCount = entry.itemCount;
      state.showExistingFiles = entry.sourceKind === 'folder';
      this.enterResults();
    },

    /** The job the page's address names (see markJobInAddress), or null. */
    jobInAddress() {
      const match = /^#job=(.+)$/.exec(this.win.location?.hash ?? '');
      try {
        return match ? decodeURIComponent(match[1]) : null;
      } catch {
        return null;
      }
    },

    /**
     * A page loaded again while the window stayed open goes back to the job it showed: a scan or
     * analysis still running is followed on its screen, any other job's results are reopened (an
     * analysis's report comes only with its end, so one that ended cannot be). The list read at the
     * start may predate the job's end. An end that came while the page loaded was held (see
     * App.start) and is handled once the job is followed; one sent before the page listened is
     * lost, so the job's record is read again after.
     */
    async returnToJob(jobId) {
      const entry = jobId && this.state.screen === 'source' ? this.historyEntry(jobId) : null;
      if (!entry) return;
      if (!isRunning(entry)) {
        this.reopenJob(entry.id);
        return;
      }
      const { state } = this;
      this.enterJob(entry);
      if (entry.sourceKind.startsWith('filesystem')) {
        // Its events are taken only by a page that follows an analysis. Its undelete's folder
        // must be on a known disk, as when the live source was chosen on this page.
        state.scanKind = 'filesystem';
        state.historyRequiresVerifiedDestination = entry.sourceKind === 'filesystem-device';
      } else {
        state.scanKind = entry.sourceKind === 'folder' ? 'quick' : 'deep';
        state.historyRequiresVerifiedDestination = entry.sourceKind === 'device' || entry.sourceKind === 'disk_image';
        state.scanImageFirst = entry.sourceKind === 'device';
      }
      const waiting = {
        scanId: entry.id, phase: 'filesystem', percent: 0, bytesScanned: 0, totalBytes: 0, found: entry.itemCount,
        elapsedMs: Math.max(0, Date.now() - entry.createdAtMs), entriesScanned: 0, currentPath: 'Preparing…',
      };
      state.scanProgress = waiting;
      state.screen = 'scan';
      this.render();
      this.releaseHeldEvents();
      await this.loadHistory();
      // Any event of the job since it was followed has been taken on its own.
      if (state.screen !== 'scan' || state.scanId !== entry.id || state.scanProgress !== waiting || state.scanFailure) return;
      const now = this.historyEntry(entry.id);
      if (!now || isRunning(now)) return;
      if (canReopen(now)) {
        this.reopenJob(now.id);
        return;
      }
      this.startOver();
      state.screen = 'source';
      this.render();
    },

    resumeJob(jobId) {
      const entry = this.historyEntry(jobId);
      if (!entry || !entry.acquisitionResumeAvailable) return;
      const { state } = this;
      this.enterJob(entry);
      state.scanKind = 'deep';
      state.scanImageFirst = true;
      state.scanResumed = true;
      state.historyRequiresVerifiedDestination = true;
      state.scanPartial = true;
      state.scanProgress = resumedProgress(entry);
      state.screen = 'scan';
      this.render();
      this.followStart(
        () => this.backend.resumeScan(entry.id),
        (failure) => normalizeError(failure, 'resume_scan', 'sourceUnavailable', 'The paused source acquisition could not be resumed.'),
        entry.id,
      );
    },

    askToRemoveJob(jobId) {
      const entry = this.historyEntry(jobId);
      if (!entry) return;
      this.state.jobToRemove = entry.id;
      this.openModal('delete-job');
    },

    /** The removal the user confirmed: sent once, and the entry goes when the catalog let it go. */
    async removeJob() {
      const { state } = this;
      const entry = this.historyEntry(state.jobToRemove);
      state.modal = null;
      state.jobToRemove = null;
      this.render();
      if (!entry) return;
      try {
        await this.backend.deleteScanJob(entry.id);
        state.jobHistory = state.jobHistory.filter((held) => held.id !== entry.id);
        this.render();
      } catch (failure) {
        this.toast(failureText(failure, 'The history entry could not be removed.'), 'warning');
      }
    },
  },
};
