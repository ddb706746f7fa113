// Lost partitions: following an analysis to its report, choosing a candidate, and undeleting one
// into a separate folder with its progress, stop and end.
import { checkUndeleteDestination, folderRelation } from '../../lib/destinations.js';
import { failureText, isStaleSourceCode, normalizeError } from '../../lib/errors.js';
import { activeCandidate } from '../../lib/partitions.js';
import { partitionsScreen, undeleteSuccessScreen, undeletingScreen } from '../screens/partitions.js';

const PROGRESS_STEP_MS = 250;

function analysisFields() {
  return {
    filesystemAnalysis: null,
    activePartitionId: null,
    filesystemRecoverySummary: null,
    // How the last undelete failed (an `OperationError`): kept on the partitions until the next
    // undelete starts, as the scan's failure view keeps a scan's.
    undeleteFailure: null,
  };
}

export const analysisFlow = {
  name: 'analysis',

  state: analysisFields,

  runtime: () => ({
    // Analyses whose report the page already took: a repeated report must not pull the page
    // back to the partitions of a job it has moved on from.
    reportedAnalyses: new Set(),
    // Undeletes the user stopped or that ended. Their late events must never be taken for the
    // undelete the page follows now.
    endedUndeletes: new Set(),
    // Set while an undelete's start awaits its reply: the first job that reports is taken then.
    undeletePending: false,
    // Settles with the pending start's job id ("" when it failed), for a stop asked before it.
    undeleteStarted: Promise.resolve(''),
  }),

  startOver() {
    this.resetAnalysis();
  },

  actions: {
    'recover-partition': (app) => app.recoverPartition(),
    'deep-scan-instead': (app) => app.deepScanInstead(),
    'back-partitions': (app) => app.backToPartitions(),
  },

  clicks: {
    '[data-partition]': (app, element) => app.choosePartition(element.dataset.partition),
  },

  events: {
    'filesystem-progress': (app, event) => app.onFilesystemProgress(event),
    'filesystem-complete': (app, event) => app.onFilesystemComplete(event),
    'filesystem-recovery-complete': (app, event) => app.onUndeleteComplete(event),
  },

  screens: {
    partitions: (app) => partitionsScreen(app.state),
    'filesystem-recovering': (app) => undeletingScreen(app.state),
    'filesystem-success': (app) => undeleteSuccessScreen(app.state),
  },

  methods: {
    resetAnalysis() {
      Object.assign(this.state, analysisFields());
      this.runtime.analysis.undeletePending = false;
    },

    /**
     * Whether an analysis event belongs to the analysis this page runs and has no report for yet.
     * An ended undelete's late event is never taken for an analysis whose start awaits its reply.
     */
    acceptsAnalysisEvent(jobId) {
      const { state } = this;
      const own = this.runtime.analysis;
      return state.scanKind === 'filesystem' && !state.scanFailure && this.acceptsJobEvent(jobId)
        && !own.reportedAnalyses.has(jobId || state.scanId) && !own.endedUndeletes.has(jobId);
    },

    /**
     * Whether an event belongs to the undelete the page follows. While its start awaits the reply
     * the first job that reports is taken, but never the analysis or an undelete that ended.
     */
    acceptsUndeleteEvent(jobId) {
      const { state } = this;
      const own = this.runtime.analysis;
      if (!jobId || own.endedUndeletes.has(jobId)) return false;
      if (state.recoveryJobId) return jobId === state.recoveryJobId;
      return own.undeletePending && jobId !== state.scanId;
    },

    onFilesystemProgress(event) {
      const { state } = this;
      const undelete = this.acceptsUndeleteEvent(event.jobId);
      if (!undelete && !this.acceptsAnalysisEvent(event.jobId)) return;
      if (undelete && !state.recoveryJobId) state.recoveryJobId = event.jobId;
      if (!undelete && !state.scanId) state.scanId = event.jobId;
      const previous = state.scanProgress;
      // Nothing is read while the administrator prompt is up: the dial stays where it was.
      const awaitingApproval = event.phase === 'authorizing';
      let percent = event.phase === 'complete' ? 100 : 45;
      if (awaitingApproval) percent = previous?.percent ?? 0;
      state.scanProgress = {
        scanId: event.jobId,
        phase: 'filesystem',
        awaitingApproval,
        percent,
        bytesScanned: 0,
        totalBytes: 0,
        found: state.filesystemAnalysis?.candidates.length ?? 0,
        elapsedMs: (previous?.elapsedMs ?? 0) + PROGRESS_STEP_MS,
        entriesScanned: 0,
        currentPath: event.message
          ?? (undelete ? 'Examining deleted filesystem records…' : 'Analyzing partition and filesystem structures'),
      };
      if (state.screen === 'scan' && !undelete) this.updateScanInPlace();
      else if (state.screen === 'filesystem-recovering' && undelete) this.updateUndeleteInPlace();
    },

    updateUndeleteInPlace() {
      const screen = this.root.querySelector('[data-undelete-screen]');
      // The wait for approval and the copy have titles of their own.
      const awaiting = Boolean(this.state.scanProgress?.awaitingApproval);
      if (!screen || screen.hasAttribute('data-awaiting-approval') !== awaiting) {
        this.render();
        return;
      }
      this.setText(screen, 'undelete-line', this.state.scanProgress?.currentPath ?? 'Examining deleted filesystem records…');
    },

    onFilesystemComplete(event) {
      const { state } = this;
      const accepted = this.acceptsAnalysisEvent(event.jobId);
      if (event.jobId) {
        this.runtime.scan.endedJobs.add(event.jobId);
        this.runtime.analysis.reportedAnalyses.add(event.jobId);
      }
      if (!accepted) return;
      const { report } = event;
      this.closeStopQuestion();
      state.scanId = event.jobId || state.scanId;
      state.scanCancelPending = false;
      state.filesystemAnalysis = report;
      state.activePartitionId = report.candidates[0]?.id ?? null;
      state.scanCanceled = report.status === 'cancelled';
      state.scanPartial = report.status === 'failed';
      state.scanWarnings = report.status === 'failed' ? [...report.diagnostics] : [];
      state.destination = null;
      state.screen = 'partitions';
      this.render();
    },

    choosePartition(id) {
      const { state } = this;
      // The undelete about to start takes the active candidate: it stays while the folder is chosen.
      if (state.busyAction === 'recover-partition') return;
      if (!state.filesystemAnalysis?.candidates.some((candidate) => candidate.id === id)) return;
      state.activePartitionId = id;
      this.render();
      // Compared, not written into a selector: a candidate id may hold any character.
      if (!state.modal) this.focusElement([...this.root.querySelectorAll('[data-partition]')].find((el) => el.dataset.partition === id));
    },

    /** Undeletes the active candidate into a folder the user chooses, off the source. */
    async recoverPartition() {
      const { state } = this;
      const candidate = activeCandidate(state.filesystemAnalysis, state.activePartitionId);
      if (!candidate?.undeleteSupported || !state.scanId || state.busyAction === 'recover-partition') return;
      const analysisJobId = state.scanId;
      state.busyAction = 'recover-partition';
      this.render();
      try {
        const folder = await this.pickFolder('recovery');
        // The dialog may have been open while the page moved on.
        if (!folder || state.screen !== 'partitions' || state.scanId !== analysisJobId) return;
        const check = checkUndeleteDestination(state.source, folder);
        if (!check.keep) {
          this.refuseFolder('recovery', check.refusal, folder);
          return;
        }
        state.destination = folder;
        state.filesystemRecoverySummary = null;
        state.scanProgress = {
          scanId: '', phase: 'filesystem', percent: 0, bytesScanned: 0, totalBytes: 0, found: 0, elapsedMs: 0,
          entriesScanned: 0, currentPath: 'Preparing the separate recovery destination',
        };
        await this.sendUndelete(analysisJobId, candidate.id);
      } finally {
        state.busyAction = null;
        this.render();
      }
    },

    /** Sends the undelete; a workspace the native side lost is chosen again once and sent again. */
    async sendUndelete(analysisJobId, candidateId) {
      const { state } = this;
      for (let attempt = 1; ; attempt += 1) {
        state.screen = 'filesystem-recovering';
        this.render();
        const failure = await this.requestUndelete(analysisJobId, candidateId);
        if (failure === null) return;
        if (attempt > 1 || normalizeError(failure, 'start_filesystem_undelete', 'io', '').code !== 'workspaceUnavailable') {
          state.screen = 'partitions';
          this.render();
          this.toast(failureText(failure, 'Filesystem undelete could not start.'), 'warning');
          return;
        }
        const error = normalizeError(failure, 'start_filesystem_undelete', 'io', 'Filesystem undelete could not start.');
        state.screen = 'partitions';
        this.render();
        this.toast(`${error.message} Reselect the original analysis workspace.`, 'warning');
        const workspace = await this.pickFolder('workspace');
        if (!workspace || state.screen !== 'partitions') return;
        if (workspace.writeRefusal) {
          this.refuseFolder('workspace', workspace.writeRefusal, workspace);
          return;
        }
        if (folderRelation(state.source, workspace) !== 'verifiedExternal') {
          this.refuseFolder('workspace', 'Choose the original analysis workspace on a verified drive different from the source.', workspace);
          return;
        }
        state.filesystemWorkspace = workspace;
      }
    },

    /** One start of the undelete; the failure value, or null once the page follows its job. */
    async requestUndelete(analysisJobId, candidateId) {
      const { state } = this;
      const own = this.runtime.analysis;
      state.recoveryJobId = '';
      state.undeleteFailure = null;
      own.undeletePending = true;
      let settle;
      own.undeleteStarted = new Promise((resolve) => { settle = resolve; });
      try {
        const jobId = await this.backend.startFilesystemUndelete(
          analysisJobId, candidateId, state.destination, state.acknowledgeSystemVolumeRisk, state.filesystemWorkspace?.path,
        );
        // A reply without a job id leaves the first job that reports to be taken.
        if (jobId) {
          state.recoveryJobId = jobId;
          own.undeletePending = false;
        }
        settle(state.recoveryJobId);
        return null;
      } catch (failure) {
        own.undeletePending = false;
        settle('');
        return failure ?? {};
      }
    },

    /** The confirmed "Cancel recovery" of an undelete. */
    async cancelUndelete() {
      const { state } = this;
      state.modal = null;
      this.render();
      // A stop asked before the start replied goes to the job the reply names.
      const jobId = state.recoveryJobId || await this.runtime.analysis.undeleteStarted;
      if (!jobId) return;
      const stillRunning = () => state.screen === 'filesystem-recovering' && state.recoveryJobId === jobId;
      try {
        const cancelled = await this.backend.cancelFilesystemOperation(jobId);
        if (!stillRunning()) return;
        if (cancelled) {
          this.runtime.analysis.endedUndeletes.add(jobId);
          state.screen = 'partitions';
          this.render();
          this.toast('Recovery canceled. Files already copied were kept.', 'warning');
        } else {
          this.render();
          this.toast('Recovery is already finishing and could not be canceled.', 'warning');
        }
      } catch (failure) {
        if (stillRunning()) this.toast(failureText(failure, 'Recovery could not be canceled. It continues.'), 'warning');
      }
    },

    onUndeleteComplete(event) {
      const { state } = this;
      const accepted = this.acceptsUndeleteEvent(event.jobId);
      if (event.jobId) this.runtime.analysis.endedUndeletes.add(event.jobId);
      if (!accepted) return;
      if (!state.recoveryJobId) state.recoveryJobId = event.jobId;
      if (state.modal === 'cancel-recovery') state.modal = null;
      if (event.cancelled) {
        state.screen = 'partitions';
        this.render();
        this.toast('Recovery was canceled. Files already copied were kept.', 'warning');
        return;
      }
      if (event.error) {
        if (isStaleSourceCode(event.error.code)) this.markStale(event.error.code);
        state.undeleteFailure = event.error;
        state.screen = 'partitions';
        this.render();
        this.toast(event.error.message, 'warning');
        return;
      }
      state.filesystemRecoverySummary = event;
      state.screen = 'filesystem-success';
      this.render();
    },

    backToPartitions() {
      this.state.filesystemRecoverySummary = null;
      this.state.screen = 'partitions';
      this.render();
    },

    /** Leaves the partitions for a deep scan of the same source, chosen and started from scratch. */
    deepScanInstead() {
      const { state } = this;
      state.scanKind = 'deep';
      this.resetAcknowledgements();
      this.forgetWorkingFolders({ keepImageWorkspace: true });
      state.filesystemAnalysis = null;
      state.activePartitionId = null;
      state.undeleteFailure = null;
      state.screen = 'source';
      this.render();
    },
  },
};
