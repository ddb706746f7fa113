// Running a scan: the folders it writes into, the start, following its job through progress,
// completion and failure, and stopping it.
import { checkImageWorkspace, checkWorkingFolder, writeCheckFor } from '../../lib/destinations.js';
import { failureText, isStaleSourceCode, normalizeError } from '../../lib/errors.js';
import { formatDuration } from '../../lib/format.js';
import { isLiveSource, sourceCapabilities, startAllowed } from '../../lib/sources.js';
import { phaseMark, scanFigures, scanScreen } from '../screens/scan.js';
import { html } from '../html.js';
import { icon } from '../icons.js';

const CLOCK_TICK_MS = 1000;

/** The scan the page follows. */
function runFields() {
  return {
    scanId: '',
    scanProgress: null,
    scanFailure: null,
    scanCanceled: false,
    // A job reopened from history that ended by a failure or by the application closing.
    scanInterrupted: false,
    scanCancelPending: false,
    // The scan copies a live source into an image before it carves it (also a job resumed from
    // history), and the step it was last heard at (see scanStage; "carving" stays).
    scanImageFirst: false,
    scanStage: null,
    // The job was imaged before (resumed from history): a declined administrator prompt keeps it.
    scanResumed: false,
    // Whether the history offers to resume the job that ended; null before its end is known.
    scanResumable: null,
    scanPartial: false,
    scanWarnings: [],
    // Why a scan ended early on its own (a destination out of room), and where its files are kept.
    scanStopReason: null,
    scanKeptIn: null,
  };
}

/**
 * The folders work writes into: a deep scan's output, which is then also the recovery's
 * destination; the workspace of a live analysis; the image workspace of an image-first scan.
 */
function workingFolderFields() {
  return {
    destination: null,
    filesystemWorkspace: null,
    imageWorkspace: null,
    // The last chosen folder that was refused: {screen, title, text, path}. It stays beside the
    // choice on the screen where it was made until another folder is chosen there.
    folderRefusal: null,
  };
}

// What a refused folder was chosen as, by the dialog's purpose.
const REFUSED_FOLDER_TITLES = {
  recovery: 'This recovery destination can’t be used',
  workspace: 'This working folder can’t be used',
  image: 'This image workspace can’t be used',
};

export const scanFlow = {
  name: 'scan',

  state: () => ({ ...runFields(), ...workingFolderFields() }),

  runtime: () => ({
    // Bumped by every start, so that the reply of an earlier one finds nothing to change.
    startGeneration: 0,
    // Jobs the user stopped or that already ended. A late event of one of them must never be
    // taken for the job a new start is still waiting to hear about.
    endedJobs: new Set(),
    // When the last progress arrived, and the timer that keeps the elapsed time moving between
    // progress events (a scan may report nothing for seconds while it finishes).
    progressAt: 0,
    clock: null,
  }),

  startOver() {
    this.resetScanRun();
    this.forgetWorkingFolders();
  },

  actions: {
    'start-scan': (app) => app.startScan(),
    'retry-scan': (app) => app.retryScan(),
    'back-source': (app) => app.backToSource(),
    'enable-macos-helper': (app) => app.enableHelper(),
    'cancel-scan': (app) => app.openModal('cancel-scan'),
    'confirm-cancel-scan': (app) => app.confirmCancelScan(),
  },

  events: {
    'scan-progress': (app, event) => app.onScanProgress(event),
    'scan-complete': (app, event) => app.onScanComplete(event),
    'scan-error': (app, event) => app.onScanError(event),
    'scan-result': (app, result) => app.onScanResult(result),
    error: (app, error) => app.onError(error),
  },

  modals: {
    'cancel-scan': () => ({
      title: 'Stop this scan?',
      text: 'You can still review every file found so far. Stopping won’t change the source.',
      keep: 'Keep scanning',
      confirm: 'Stop scan',
      action: 'confirm-cancel-scan',
      returnFocus: '[data-action="cancel-scan"]',
    }),
  },

  screens: {
    scan: (app) => scanScreen(app.state),
  },

  methods: {
    resetScanRun() {
      Object.assign(this.state, runFields());
      this.runtime.scan.progressAt = 0;
    },

    /**
     * Forgets the folders a scan writes into. The image workspace may stay when only the kind of
     * scan or the run changed: it is checked again on every start.
     */
    forgetWorkingFolders({ keepImageWorkspace = false } = {}) {
      const { imageWorkspace } = this.state;
      Object.assign(this.state, workingFolderFields());
      if (keepImageWorkspace) this.state.imageWorkspace = imageWorkspace;
    },

    /**
     * A folder from the native dialog, checked against a physical disk when work needs that. A
     * folder that cannot be used is refused beside the choice; none is given then.
     */
    async pickFolder(purpose) {
      const { state } = this;
      const verified = isLiveSource(state.source) || state.historyRequiresVerifiedDestination;
      try {
        const folder = await this.backend.chooseDestination(purpose, verified, writeCheckFor(state.source));
        // A new choice replaces the refusal of the last one.
        if (folder) state.folderRefusal = null;
        return folder;
      } catch (failure) {
        const error = normalizeError(failure, 'choose_destination', 'destinationUnverified', 'Oskavel could not verify that destination. Choose a folder on a different connected disk.');
        this.refuseFolder(purpose, error.message);
        return null;
      }
    },

    refuseFolder(purpose, text, folder) {
      this.state.folderRefusal = {
        screen: this.state.screen, title: REFUSED_FOLDER_TITLES[purpose], text, path: folder?.path,
      };
    },

    /** Chooses and checks the folders a scan writes into; false when the start must stop. */
    async prepareWorkingFolders(source, scanKind) {
      const { state } = this;
      const { live } = sourceCapabilities(source);
      const imageFirst = scanKind === 'deep' && live;
      const liveAnalysis = scanKind === 'filesystem' && live;
      if ((scanKind === 'deep' || liveAnalysis) && !state.destination) {
        const purpose = liveAnalysis ? 'workspace' : 'recovery';
        const folder = await this.pickFolder(purpose);
        if (!folder) return false;
        const refusal = checkWorkingFolder(source, folder, { imageFirst, liveAnalysis });
        if (refusal) {
          this.refuseFolder(purpose, refusal, folder);
          return false;
        }
        state.destination = folder;
      }
      if (imageFirst) {
        if (!state.imageWorkspace) {
          const folder = await this.pickFolder('image');
          if (!folder) return false;
          state.imageWorkspace = folder;
        }
        const refusal = checkImageWorkspace(source, state.destination, state.imageWorkspace);
        if (refusal) {
          this.refuseFolder('image', refusal, state.imageWorkspace);
          state.imageWorkspace = null;
          return false;
        }
      }
      return true;
    },

    /** A run that wrote into its folders and failed: they are chosen again for the next one. */
    forgetFoldersOfFailedRun() {
      const { state } = this;
      const liveAnalysis = state.scanKind === 'filesystem' && isLiveSource(state.source);
      if (state.scanKind === 'deep' || liveAnalysis) this.forgetWorkingFolders({ keepImageWorkspace: true });
    },

    async startScan() {
      const { state } = this;
      const source = state.source;
      if (!source || !startAllowed(state) || state.busyAction === 'start-scan') return;
      const scanKind = state.scanKind;
      const { live } = sourceCapabilities(source);
      const liveAnalysis = scanKind === 'filesystem' && live;
      const imageFirst = scanKind === 'deep' && live;
      state.filesystemWorkspace = null;
      state.busyAction = 'start-scan';
      this.render();
      if (!(await this.prepareWorkingFolders(source, scanKind))) {
        state.busyAction = null;
        this.render();
        return;
      }
      if (liveAnalysis) state.filesystemWorkspace = state.destination;
      if (scanKind === 'quick' || (scanKind === 'filesystem' && !live)) state.destination = null;
      this.clearReview();
      this.resetFilters({ showExistingFiles: scanKind === 'quick' });
      this.resetRecovery();
      this.resetAnalysis();
      this.resetScanRun();
      state.scanImageFirst = imageFirst;
      state.scanProgress = {
        scanId: '', phase: 'filesystem', percent: 0, bytesScanned: 0, totalBytes: source.sizeBytes ?? 0,
        found: 0, elapsedMs: 0, entriesScanned: 0, currentPath: 'Checking the source and recovery destination…',
      };
      state.screen = 'scan';
      state.busyAction = null;
      this.render();
      return this.followStart(() => (scanKind === 'filesystem'
        ? this.backend.startFilesystemAnalysis(source, true, liveAnalysis ? state.destination?.path : undefined, state.acknowledgeSystemVolumeRisk)
        : this.backend.startScan(source, {
          scanKind,
          outputPath: scanKind === 'deep' ? state.destination?.path : undefined,
          imageWorkspacePath: imageFirst ? state.imageWorkspace?.path : undefined,
          acknowledgeSystemVolumeRisk: state.acknowledgeSystemVolumeRisk,
          acknowledgeUnknownEncryptionWholeMediaCarve: state.acknowledgeUnknownEncryptionWholeMediaCarve,
        })), (failure) => {
        const error = normalizeError(failure, 'start_scan', 'unknown', 'The scan could not start.');
        if (error.code === 'sourceUnavailable' || error.code === 'sourceChanged') this.markStale(error.code);
        if (scanKind === 'deep' || liveAnalysis) this.forgetWorkingFolders();
        return error;
      });
    },

    /**
     * Sends a start (or the resume of `resumedJobId`) and follows the job its reply names. Only
     * the latest request counts: `failureOf` turns its failure into the failure view's error.
     */
    async followStart(request, failureOf, resumedJobId) {
      const own = this.runtime.scan;
      if (resumedJobId) own.endedJobs.delete(resumedJobId);
      const generation = ++own.startGeneration;
      try {
        this.adoptStartedJob(generation, await request());
      } catch (failure) {
        if (generation !== own.startGeneration) return;
        this.state.scanFailure = failureOf(failure);
        this.state.scanCancelPending = false;
        this.render();
      }
    },

    /** The reply of a start or resume: the job the page follows from now on. */
    adoptStartedJob(generation, jobId) {
      const { state } = this;
      if (generation !== this.runtime.scan.startGeneration || state.screen !== 'scan') {
        // The user has moved on; this job's events must not be taken for a later one's.
        if (jobId) this.runtime.scan.endedJobs.add(jobId);
        return;
      }
      if (jobId) state.scanId = jobId;
      this.markJobInAddress();
      if (state.scanCancelPending) this.sendStop();
    },

    retryScan() {
      this.state.scanFailure = null;
      this.state.screen = 'source';
      this.render();
      this.startScan();
    },

    /** Back from a failed scan: the history brought up to date shows the failed attempt too. */
    backToSource() {
      this.state.scanFailure = null;
      this.state.screen = 'source';
      this.render();
      this.loadHistory();
    },

    confirmCancelScan() {
      const { state } = this;
      state.modal = null;
      state.scanCancelPending = true;
      this.render();
      if (state.scanId) this.sendStop();
    },

    async sendStop() {
      const { state } = this;
      const jobId = state.scanId;
      this.runtime.scan.endedJobs.add(jobId);
      try {
        const stopped = state.scanKind === 'filesystem'
          ? await this.backend.cancelFilesystemOperation(jobId)
          : await this.backend.cancelScan(jobId);
        if (state.screen !== 'scan' || state.scanId !== jobId || stopped) return;
        state.scanCancelPending = false;
        this.render();
        this.toast('The scan is already finishing and could not be canceled.', 'warning');
      } catch (failure) {
        if (state.screen !== 'scan' || state.scanId !== jobId) return;
        state.scanCancelPending = false;
        this.render();
        this.toast(failureText(failure, 'The scan could not be canceled.'), 'warning');
      }
    },

    /**
     * Whether an event belongs to the job on screen. While the page still waits for a start's
     * reply it takes the first job that reports, but never one that was stopped or has ended.
     */
    acceptsJobEvent(jobId) {
      const current = this.state.scanId;
      if (jobId && current && jobId !== current) return false;
      if (!current && jobId && this.runtime.scan.endedJobs.has(jobId)) return false;
      return true;
    },

    /** The scan screen's figures, written in place so progress events do not rebuild the page. */
    updateScanInPlace() {
      const screen = this.root.querySelector('[data-scan-screen]');
      if (!screen) {
        this.render();
        return;
      }
      const figures = scanFigures(this.state);
      figures.elapsed = formatDuration(this.liveElapsedMs());
      this.setText(screen, 'title', figures.title);
      this.setText(screen, 'detail', figures.detail);
      this.setText(screen, 'percent', figures.percentText);
      this.setText(screen, 'path', figures.currentPath ?? 'Preparing…');
      this.setText(screen, 'found', figures.found);
      this.setText(screen, 'checked-label', figures.checkedLabel);
      this.setText(screen, 'checked', figures.checked);
      this.setText(screen, 'elapsed', figures.elapsed);
      this.setText(screen, 'remaining', figures.remaining);
      this.setText(screen, 'announcement', figures.announcement);
      screen.querySelector('[data-ref="dial"]')?.style.setProperty('--scan-progress', figures.angle);
      const bar = screen.querySelector('[data-ref="bar"]');
      if (bar && bar.getAttribute('aria-valuenow') !== figures.barValue) bar.setAttribute('aria-valuenow', figures.barValue);
      const fill = screen.querySelector('[data-ref="bar-fill"]');
      if (fill && fill.style.width !== figures.barWidth) fill.style.width = figures.barWidth;
      figures.phases.forEach((phase, index) => {
        const item = screen.querySelector(`[data-ref="phase-${index}"]`);
        if (!item) return;
        const className = `phase ${phase.state}`;
        if (item.className !== className) item.className = className;
        const { mark, text } = phaseMark(phase);
        const markElement = item.querySelector(`[data-ref="phase-mark-${index}"]`);
        if (markElement && markElement.dataset.mark !== mark) {
          markElement.dataset.mark = mark;
          markElement.innerHTML = mark === 'check' ? String(icon('check')) : String(html`${mark}`);
        }
        this.setText(item, `phase-state-${index}`, text);
      });
    },

    onScanProgress(event) {
      const { state } = this;
      if (!this.acceptsJobEvent(event.scanId)) return;
      if (!state.scanId) {
        state.scanId = event.scanId;
        this.markJobInAddress();
      }
      if (state.scanFailure) return;
      this.followStage(event.stage ?? null);
      state.scanProgress = event;
      this.runtime.scan.progressAt = Date.now();
      if (state.screen === 'scan') {
        this.updateScanInPlace();
        this.keepClockRunning();
      }
    },

    /**
     * The step the scan is at. Its carving, once begun, is where it stays: a job whose carving began
     * cannot be resumed. The question about closing follows each step as soon as it is known.
     */
    followStage(stage) {
      const { state } = this;
      if (state.scanStage === 'carving' || state.scanStage === stage) return;
      state.scanStage = stage;
      if (state.modal === 'close-scan') this.render();
    },

    /** The elapsed time now: the last progress's, plus the time since it arrived. */
    liveElapsedMs() {
      const progress = this.state.scanProgress;
      const base = progress?.elapsedMs ?? 0;
      const since = this.runtime.scan.progressAt ? Math.max(0, Date.now() - this.runtime.scan.progressAt) : 0;
      return base + since;
    },

    /** Ticks the elapsed time every second while a scan runs on screen; stops by itself after. */
    keepClockRunning() {
      const own = this.runtime.scan;
      if (own.clock !== null) return;
      own.clock = this.win.setInterval(() => {
        const { state } = this;
        const screen = this.root.querySelector('[data-scan-screen]');
        if (state.screen !== 'scan' || state.scanFailure || !screen) {
          this.win.clearInterval(own.clock);
          own.clock = null;
          return;
        }
        this.setText(screen, 'elapsed', formatDuration(this.liveElapsedMs()));
      }, CLOCK_TICK_MS);
    },

    onScanComplete(event) {
      const { state } = this;
      const accepted = this.acceptsJobEvent(event.scanId) && !state.scanFailure;
      if (event.scanId) this.runtime.scan.endedJobs.add(event.scanId);
      if (!accepted) return;
      if (!state.scanId) state.scanId = event.scanId;
      this.closeStopQuestion();
      state.scanFailure = null;
      state.scanCanceled = event.canceled;
      state.scanWarnings = event.warnings;
      state.scanPartial = event.partial;
      state.scanStopReason = event.stopReason ?? null;
      state.scanKeptIn = event.workingOutputPath ?? null;
      state.scanResumable = event.resumable ?? null;
      state.scanCancelPending = false;
      state.resultTotalCount = this.mode === 'native' ? event.resultCount : Math.max(event.resultCount, state.results.length);
      this.recomputeFilteredCounts();
      if (state.resultTotalCount > 0 || (state.scanKind === 'deep' && !event.canceled)) {
        this.enterResults();
        if (event.canceled) this.toast('Scan stopped. You can review the files found so far.', 'warning');
      } else {
        state.screen = 'source';
        this.render();
        this.toast(event.canceled ? 'Scan stopped before any file candidates were found.' : 'No file candidates were found in this scan.', 'warning');
      }
    },

    /** A scan that ended has nothing left to stop: asking would stop nothing, or the next job. */
    closeStopQuestion() {
      if (this.state.modal === 'cancel-scan' || this.state.modal === 'close-scan') this.state.modal = null;
    },

    onScanError(event) {
      const { state } = this;
      const accepted = this.acceptsJobEvent(event.scanId);
      if (event.scanId) this.runtime.scan.endedJobs.add(event.scanId);
      if (!accepted) return;
      if (!state.scanId) state.scanId = event.scanId;
      this.closeStopQuestion();
      state.scanCancelPending = false;
      if (isStaleSourceCode(event.error.code)) this.markStale(event.error.code);
      this.forgetFoldersOfFailedRun();
      state.scanFailure = event.error;
      state.screen = 'scan';
      this.render();
    },

    /** Failures that no screen handles itself. */
    onError(error) {
      const { state } = this;
      this.toast(error.message, 'warning');
      const stale = isStaleSourceCode(error.code);
      if (stale) this.markStale(error.code);
      if (state.screen === 'scan') {
        this.closeStopQuestion();
        this.forgetFoldersOfFailedRun();
        state.scanFailure = error;
        this.render();
        return;
      }
      this.recoveryFailed(error, stale);
    },

    async enableHelper() {
      const { state } = this;
      state.busyAction = 'enable-macos-helper';
      this.render();
      try {
        const answer = await this.backend.registerMacosHelper();
        if (answer.requiresApproval) {
          await this.backend.openMacosLoginItemsSettings();
          this.toast('Approve Oskavel under Allow in the Background, then return and choose Try again.', 'warning');
        } else if (answer.status === 'enabled') {
          this.toast('The signed recovery helper is enabled. You can retry the scan now.', 'success');
        } else {
          this.toast(answer.detail, 'warning');
        }
      } catch (failure) {
        this.toast(failureText(failure, 'The recovery helper could not be enabled.'), 'warning');
      }
      state.busyAction = null;
      this.render();
    },
  },
};
