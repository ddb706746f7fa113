// The local job history (only inside the application window): listing it, reopening a job's
// results, resuming a paused source image, and removing a job.
import { failureText, normalizeError } from '../../lib/errors.js';
import { lastPathComponent } from '../../lib/format.js';
import { canReopen, resumedProgress } from '../../lib/progress.js';

function historyFields() {
  return {
    jobHistory: [],
    jobHistoryStatus: 'idle',
    jobHistoryError: null,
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
    'delete-job': (app, element) => app.deleteJob(element.dataset.jobId),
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
      state.resultTotalCount = entry.itemCount;
      state.showExistingFiles = entry.sourceKind === 'folder';
      this.enterResults();
    },

    resumeJob(jobId) {
      const entry = this.historyEntry(jobId);
      if (!entry || !entry.acquisitionResumeAvailable) return;
      const { state } = this;
      this.enterJob(entry);
      state.scanKind = 'deep';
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

    async deleteJob(jobId) {
      const entry = this.historyEntry(jobId);
      if (!entry) return;
      const name = entry.sourcePath ? lastPathComponent(entry.sourcePath) : 'this job';
      const image = entry.acquisitionStatus ? ' Its backend-created source image and checkpoint will also be permanently removed.' : '';
      if (!this.win.confirm(`Remove ${name} from local history?${image} Recovered files will not be deleted.`)) return;
      try {
        await this.backend.deleteScanJob(entry.id);
        this.state.jobHistory = this.state.jobHistory.filter((held) => held.id !== entry.id);
        this.render();
      } catch (failure) {
        this.toast(failureText(failure, 'The history entry could not be removed.'), 'warning');
      }
    },
  },
};
