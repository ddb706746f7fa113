// The page's controller: owns the view state, renders it, routes clicks by action name, and
// turns the bridge's events into state changes.
import { checkImageWorkspace, checkWorkingFolder } from '../lib/destinations.js';
import { failureText, isStaleSourceCode, normalizeError } from '../lib/errors.js';
import { lastPathComponent } from '../lib/format.js';
import { canReopen, resumedProgress } from '../lib/progress.js';
import { filterRecord, matchesFilter } from '../lib/results.js';
import { ScrollMemory } from '../lib/scroll.js';
import {
  defaultScanKind, isDeviceSelectable, isLiveSource, isVolumeChoosable, revalidateSource,
  sourceCapabilities, startAllowed,
} from '../lib/sources.js';
import { header, modal } from './chrome.js';
import { html } from './html.js';
import { icon } from './icons.js';
import { destinationScreen, recoveringScreen, successScreen } from './screens/recovery.js';
import { resultsScreen } from './screens/results.js';
import { reviewMethods } from './review.js';
import { phaseMark, scanFigures, scanScreen } from './screens/scan.js';
import { sourceScreen } from './screens/source.js';
import { clearResults, initialViewState, resetReview } from './state.js';

const TOAST_SHOW_MS = 10;
const TOAST_HIDE_MS = 4200;
const TOAST_REMOVE_MS = 180;
const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

function attributeValue(value) {
  return String(value).replace(/["\\]/g, '\\$&');
}

export class App {
  constructor({ root, toastRoot, backend, win, doc }) {
    this.root = root;
    this.toastRoot = toastRoot;
    this.backend = backend;
    this.win = win;
    this.doc = doc;
    this.mode = backend.mode;
    this.state = initialViewState();
    this.scrollMemory = new ScrollMemory();
    this.resultIndex = new Map();
    // Loaded previews by result id: a page loaded again brings new result records, which take
    // their preview from here rather than losing it.
    this.previewLoaded = new Map();
    this.previewLoading = new Set();
    this.previewFailures = new Map();
    this.previousScreen = null;
    this.pageLoadGeneration = 0;
    // Bumped whenever the review starts over, so that a late preview answer of an earlier job
    // finds nothing to change.
    this.reviewEpoch = 0;
    this.searchTimer = undefined;
    // Jobs the user stopped or that already ended. A late event of one of them must never be
    // taken for the job a new start is still waiting to hear about.
    this.endedJobs = new Set();
    this.startGeneration = 0;
    this.historyGeneration = 0;
    this.refreshing = false;

    root.addEventListener('click', (event) => this.onClick(event));
    root.addEventListener('change', (event) => this.onChange(event));
    root.addEventListener('input', (event) => this.onInput(event));
    doc.addEventListener('keydown', (event) => this.onKeyDown(event));
    backend.on('scan-progress', (event) => this.onScanProgress(event));
    backend.on('scan-complete', (event) => this.onScanComplete(event));
    backend.on('scan-error', (event) => this.onScanError(event));
    backend.on('scan-result', (result) => this.onScanResult(result));
    backend.on('error', (error) => this.onError(error));
    backend.on('recovery-progress', (progress) => this.onRecoveryProgress(progress));
    backend.on('recovery-complete', (summary) => this.onRecoveryComplete(summary));
  }

  async start() {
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
    await Promise.all([this.refreshDevices(), this.loadHistory()]);
  }

  // ---- rendering

  screenMarkup() {
    const { state } = this;
    switch (state.screen) {
      case 'scan': return scanScreen(state);
      case 'results': return resultsScreen(state, this.resultView());
      case 'destination': return destinationScreen(state);
      case 'recovering': return recoveringScreen(state);
      case 'success': return successScreen(state);
      default: return sourceScreen(state, this.mode);
    }
  }

  /** Rebuilds the whole page from the view state. `focus` names an element to focus afterwards. */
  render({ focus } = {}) {
    const { state, root, win } = this;
    for (const element of root.querySelectorAll('[data-preserve-scroll]')) {
      this.scrollMemory.save(element.dataset.preserveScroll, element.scrollLeft, element.scrollTop);
    }
    root.innerHTML = String(html`${header(state.screen)}<main id="main-content" tabindex="-1">${this.screenMarkup()}</main>${state.modal ? modal(state.modal) : ''}`);
    const restore = () => {
      for (const element of root.querySelectorAll('[data-preserve-scroll]')) {
        const { left, top } = this.scrollMemory.get(element.dataset.preserveScroll);
        element.scrollLeft = left;
        element.scrollTop = top;
      }
    };
    restore();
    win.requestAnimationFrame(restore);
    const changed = state.screen !== this.previousScreen;
    if (changed) win.scrollTo(0, 0);
    if (state.modal) {
      win.requestAnimationFrame(() => root.querySelector('[data-modal-default]')?.focus());
    } else if (focus) {
      this.focusElement(root.querySelector(focus));
    } else if (changed) {
      win.requestAnimationFrame(() => root.querySelector('[data-screen-title]')?.focus({ preventScroll: true }));
    }
    this.previousScreen = state.screen;
  }

  focusElement(element) {
    if (!element) return;
    element.focus({ preventScroll: true });
    if (element.type === 'search' || element.type === 'text') {
      const end = element.value.length;
      element.setSelectionRange(end, end);
    }
  }

  setText(scope, ref, text) {
    const element = scope.querySelector(`[data-ref="${ref}"]`);
    if (element && element.textContent !== text) element.textContent = text;
  }

  /** The scan screen's figures, written in place so progress events do not rebuild the page. */
  updateScanInPlace() {
    const screen = this.root.querySelector('[data-scan-screen]');
    if (!screen) {
      this.render();
      return;
    }
    const figures = scanFigures(this.state);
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
  }

  toast(text, tone = 'neutral') {
    const element = this.doc.createElement('div');
    element.className = `toast ${tone}`;
    const iconName = tone === 'success' ? 'circleCheck' : tone === 'warning' ? 'warning' : 'info';
    element.innerHTML = String(html`${icon(iconName)}<span>${text}</span>`);
    this.toastRoot.append(element);
    this.win.setTimeout(() => element.classList.add('visible'), TOAST_SHOW_MS);
    this.win.setTimeout(() => {
      element.classList.remove('visible');
      this.win.setTimeout(() => element.remove(), TOAST_REMOVE_MS);
    }, TOAST_HIDE_MS);
  }

  // ---- input

  onClick(event) {
    const backdrop = event.target.closest?.('[data-modal-backdrop]');
    if (backdrop && event.target === backdrop) {
      this.dismissModal();
      return;
    }
    const open = event.target.closest?.('[data-result-open]');
    if (open && this.root.contains(open)) {
      this.openPreview(open.dataset.resultOpen);
      return;
    }
    const tab = event.target.closest?.('[data-category]');
    if (tab && this.root.contains(tab)) {
      this.setCategory(tab.dataset.category);
      return;
    }
    const element = event.target.closest?.('[data-action]');
    if (!element || !this.root.contains(element) || element.disabled) return;
    this.dispatch(element.dataset.action, element);
  }

  dispatch(action, element) {
    const handlers = {
      'refresh-devices': () => this.refreshDevices(),
      'select-physical-device': () => this.selectPhysicalDevice(element.dataset.deviceId),
      'select-logical-volume': () => this.selectLogicalVolume(element.dataset.deviceId, element.dataset.volumeId),
      'choose-folder': () => this.chooseSource('folder'),
      'choose-image': () => this.chooseSource('disk_image'),
      'clear-source': () => this.clearSource(),
      'start-scan': () => this.startScan(),
      'retry-scan': () => this.retryScan(),
      'back-source': () => this.backToSource(),
      'enable-macos-helper': () => this.enableHelper(),
      'cancel-scan': () => this.openModal('cancel-scan'),
      'confirm-cancel-scan': () => this.confirmCancelScan(),
      'dismiss-modal': () => this.dismissModal(),
      'refresh-history': () => this.loadHistory(),
      'reopen-job': () => this.reopenJob(element.dataset.jobId),
      'resume-job': () => this.resumeJob(element.dataset.jobId),
      'delete-job': () => this.deleteJob(element.dataset.jobId),
      'new-scan': () => this.newScan(),
      'results-previous': () => this.previousPage(),
      'results-next': () => this.nextPage(),
      'select-all-matching': () => this.selectAllMatching(),
      'clear-selection': () => this.clearSelection(),
      'clear-filters': () => this.clearFilters(),
      'show-existing-files': () => this.showExisting(),
      'continue-destination': () => this.continueToDestination(),
      'keep-everything': () => this.keepEverything(),
      'try-filesystem-recovery': () => this.tryFilesystemRecovery(),
      'choose-destination': () => this.chooseRecoveryDestination(),
      'back-results': () => this.backToResults(),
      'start-recovery': () => this.startRecovery(),
      'cancel-recovery': () => this.openModal('cancel-recovery'),
      'confirm-cancel-recovery': () => this.confirmCancelRecovery(),
      'recover-more': () => this.recoverMore(),
    };
    handlers[action]?.();
  }

  onChange(event) {
    const input = event.target;
    const { state } = this;
    if (input.name === 'scan-kind') {
      state.scanKind = input.value === 'deep' || input.value === 'filesystem' ? input.value : 'quick';
      this.resetAcknowledgements();
      state.filesystemWorkspace = null;
      state.destination = null;
      this.render({ focus: `input[name="scan-kind"][value="${attributeValue(state.scanKind)}"]` });
    } else if (input.name === 'system-volume-risk') {
      state.acknowledgeSystemVolumeRisk = input.checked;
      this.render({ focus: 'input[name="system-volume-risk"]' });
    } else if (input.name === 'unknown-encryption-carve-risk') {
      state.acknowledgeUnknownEncryptionWholeMediaCarve = input.checked;
      this.render({ focus: 'input[name="unknown-encryption-carve-risk"]' });
    } else if (input.name === 'confidence-filter') {
      state.confidenceFilter = ['high', 'medium', 'low'].includes(input.value) ? input.value : 'all';
      this.filtersChanged();
    } else if (input.name === 'show-existing-files') {
      state.showExistingFiles = input.checked;
      this.filtersChanged();
    } else if (input.name === 'select-visible') {
      this.toggleVisible(input.checked);
    } else if (input.dataset?.resultCheck !== undefined) {
      this.toggleResult(input.dataset.resultCheck, input.checked);
    }
  }

  onInput(event) {
    if (event.target.name === 'result-search') this.searchTyped(event.target.value);
  }

  onKeyDown(event) {
    if (!this.state.modal) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      this.dismissModal();
      return;
    }
    if (event.key !== 'Tab') return;
    const panel = this.root.querySelector('.modal');
    if (!panel) return;
    const items = [...panel.querySelectorAll(FOCUSABLE)]
      .filter((element) => !element.disabled && element.getAttribute('tabindex') !== '-1');
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = this.doc.activeElement;
    const inside = panel.contains(active);
    if (event.shiftKey && (active === first || !inside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !inside)) {
      event.preventDefault();
      first.focus();
    }
  }

  openModal(name) {
    this.state.modal = name;
    this.render();
  }

  dismissModal() {
    this.state.modal = null;
    const focus = { scan: '[data-action="cancel-scan"]', recovering: '[data-action="cancel-recovery"]' }[this.state.screen];
    this.render({ focus });
  }

  // ---- choosing a source

  resetAcknowledgements() {
    this.state.acknowledgeSystemVolumeRisk = false;
    this.state.acknowledgeUnknownEncryptionWholeMediaCarve = false;
  }

  markStale(code) {
    this.state.sourceStale = true;
    if (code === 'sourceChanged') this.state.sourceReplaced = true;
  }

  async refreshDevices() {
    if (this.refreshing) return;
    this.refreshing = true;
    const { state } = this;
    state.sourceInventoryStatus = state.physicalDevices.length ? 'refreshing' : 'loading';
    state.sourceInventoryError = null;
    this.resetAcknowledgements();
    this.render();
    try {
      const devices = await this.backend.listRecoverySources();
      state.physicalDevices = devices;
      state.sourceInventoryStatus = devices.length ? 'ready' : 'empty';
      if (isLiveSource(state.source)) {
        const checked = revalidateSource(state.source, devices);
        state.source = checked.source;
        state.sourceStale = checked.stale;
        state.sourceReplaced = checked.replaced;
      }
    } catch (failure) {
      state.sourceInventoryStatus = 'error';
      state.sourceInventoryError = normalizeError(failure, 'list_recovery_sources', 'inventoryUnavailable', 'Could not list connected storage devices');
    } finally {
      this.refreshing = false;
    }
    this.render();
  }

  takeSource(source) {
    const { state } = this;
    state.source = source;
    state.sourceStale = false;
    state.sourceReplaced = false;
    state.scanKind = defaultScanKind(source);
    this.resetAcknowledgements();
    state.filesystemWorkspace = null;
    state.imageWorkspace = null;
    state.destination = null;
  }

  selectPhysicalDevice(deviceId) {
    const device = this.state.physicalDevices.find((candidate) => candidate.id === deviceId);
    if (!device || !isDeviceSelectable(device)) return;
    this.takeSource({ kind: 'physical_device', label: device.label, sizeBytes: device.capacityBytes, physicalDevice: device });
    this.render({ focus: `[data-action="select-physical-device"][data-device-id="${attributeValue(deviceId)}"]` });
  }

  selectLogicalVolume(deviceId, volumeId) {
    const device = this.state.physicalDevices.find((candidate) => candidate.id === deviceId);
    const volume = device?.volumes.find((candidate) => candidate.id === volumeId);
    if (!volume || !isVolumeChoosable(volume)) return;
    this.takeSource({
      kind: 'logical_volume', label: volume.label, path: volume.mountPoint, sizeBytes: volume.capacityBytes, volume, physicalDevice: device,
    });
    this.render({ focus: `[data-action="select-logical-volume"][data-volume-id="${attributeValue(volumeId)}"]` });
  }

  async chooseSource(kind) {
    const { state } = this;
    if (state.busyAction === 'choose-folder' || state.busyAction === 'choose-image') return;
    state.busyAction = kind === 'folder' ? 'choose-folder' : 'choose-image';
    this.render();
    try {
      const chosen = await this.backend.chooseSource(kind);
      if (chosen) {
        const physicalDevice = chosen.volume
          ? state.physicalDevices.find((device) => device.id === chosen.volume.physicalDeviceId)
          : undefined;
        this.takeSource({ ...chosen, physicalDevice });
      }
    } catch (failure) {
      this.toast(normalizeError(failure, 'choose_source', 'sourceUnavailable', 'The selected source could not be opened.').message, 'warning');
    }
    state.busyAction = null;
    this.render();
  }

  clearSource() {
    const { state } = this;
    state.source = null;
    state.sourceStale = false;
    state.sourceReplaced = false;
    this.resetAcknowledgements();
    state.filesystemWorkspace = null;
    state.destination = null;
    this.render();
  }

  // ---- working folders

  /** A folder from the native dialog, checked against a physical disk when work needs that. */
  async pickFolder(purpose) {
    const { state } = this;
    const verified = isLiveSource(state.source) || state.historyRequiresVerifiedDestination;
    try {
      return await this.backend.chooseDestination(purpose, verified);
    } catch (failure) {
      const error = normalizeError(failure, 'choose_destination', 'destinationUnverified', 'Oskavel could not verify that destination. Choose a folder on a different connected disk.');
      this.toast(error.message, 'warning');
      return null;
    }
  }

  /** Chooses and checks the folders a scan writes into; false when the start must stop. */
  async prepareWorkingFolders(source, scanKind) {
    const { state } = this;
    const { live } = sourceCapabilities(source);
    const imageFirst = scanKind === 'deep' && live;
    const liveAnalysis = scanKind === 'filesystem' && live;
    if ((scanKind === 'deep' || liveAnalysis) && !state.destination) {
      const folder = await this.pickFolder(liveAnalysis ? 'workspace' : 'recovery');
      if (!folder) return false;
      state.destination = folder;
      const refusal = checkWorkingFolder(source, folder, { imageFirst, liveAnalysis });
      if (refusal) {
        state.destination = null;
        this.toast(refusal, 'warning');
        return false;
      }
    }
    if (imageFirst) {
      if (!state.imageWorkspace) {
        const folder = await this.pickFolder('image');
        if (!folder) return false;
        state.imageWorkspace = folder;
      }
      const refusal = checkImageWorkspace(source, state.destination, state.imageWorkspace);
      if (refusal) {
        state.imageWorkspace = null;
        this.toast(refusal, 'warning');
        return false;
      }
    }
    return true;
  }

  // ---- scanning

  clearPreviews() {
    this.reviewEpoch += 1;
    this.pageLoadGeneration += 1;
    clearTimeout(this.searchTimer);
    this.searchTimer = undefined;
    this.resultIndex.clear();
    this.previewLoaded.clear();
    this.previewLoading.clear();
    this.previewFailures.clear();
  }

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
    clearResults(state);
    this.clearPreviews();
    if (scanKind === 'quick' || (scanKind === 'filesystem' && !live)) state.destination = null;
    Object.assign(state, {
      scanId: '',
      scanFailure: null,
      scanProgress: {
        scanId: '', phase: 'filesystem', percent: 0, bytesScanned: 0, totalBytes: source.sizeBytes ?? 0,
        found: 0, elapsedMs: 0, entriesScanned: 0, currentPath: 'Checking the source and recovery destination…',
      },
      scanWarnings: [],
      scanPartial: false,
      scanCanceled: false,
      scanCancelPending: false,
      filesystemAnalysis: null,
      activePartitionId: null,
      filesystemRecoverySummary: null,
      recoverySummary: null,
      query: '',
      categoryFilter: 'all',
      confidenceFilter: 'all',
      showExistingFiles: scanKind === 'quick',
      screen: 'scan',
      busyAction: null,
    });
    this.render();
    const generation = ++this.startGeneration;
    try {
      const jobId = scanKind === 'filesystem'
        ? await this.backend.startFilesystemAnalysis(source, true, liveAnalysis ? state.destination?.path : undefined, state.acknowledgeSystemVolumeRisk)
        : await this.backend.startScan(source, {
          scanKind,
          outputPath: scanKind === 'deep' ? state.destination?.path : undefined,
          imageWorkspacePath: imageFirst ? state.imageWorkspace?.path : undefined,
          acknowledgeSystemVolumeRisk: state.acknowledgeSystemVolumeRisk,
          acknowledgeUnknownEncryptionWholeMediaCarve: state.acknowledgeUnknownEncryptionWholeMediaCarve,
        });
      this.adoptStartedJob(generation, jobId);
    } catch (failure) {
      if (generation !== this.startGeneration) return;
      const error = normalizeError(failure, 'start_scan', 'unknown', 'The scan could not start.');
      if (error.code === 'sourceUnavailable' || error.code === 'sourceChanged') this.markStale(error.code);
      state.scanFailure = error;
      state.scanCancelPending = false;
      if (scanKind === 'deep' || liveAnalysis) {
        state.destination = null;
        state.filesystemWorkspace = null;
        state.imageWorkspace = null;
      }
      this.render();
    }
  }

  /** The reply of a start or resume: the job the page follows from now on. */
  adoptStartedJob(generation, jobId) {
    const { state } = this;
    if (generation !== this.startGeneration || state.screen !== 'scan') {
      // The user has moved on; this job's events must not be taken for a later one's.
      if (jobId) this.endedJobs.add(jobId);
      return;
    }
    if (jobId) state.scanId = jobId;
    if (state.scanCancelPending) this.sendStop();
  }

  retryScan() {
    this.state.scanFailure = null;
    this.state.screen = 'source';
    this.render();
    this.startScan();
  }

  backToSource() {
    this.state.scanFailure = null;
    this.state.screen = 'source';
    this.render();
  }

  confirmCancelScan() {
    const { state } = this;
    state.modal = null;
    state.scanCancelPending = true;
    this.render();
    if (state.scanId) this.sendStop();
  }

  async sendStop() {
    const { state } = this;
    const jobId = state.scanId;
    this.endedJobs.add(jobId);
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
  }

  /**
   * Whether an event belongs to the job on screen. While the page still waits for a start's
   * reply it takes the first job that reports, but never one that was stopped or has ended.
   */
  acceptsJobEvent(jobId) {
    const current = this.state.scanId;
    if (jobId && current && jobId !== current) return false;
    if (!current && jobId && this.endedJobs.has(jobId)) return false;
    return true;
  }

  onScanProgress(event) {
    const { state } = this;
    if (!this.acceptsJobEvent(event.scanId)) return;
    if (!state.scanId) state.scanId = event.scanId;
    if (state.scanFailure) return;
    state.scanProgress = event;
    if (state.screen === 'scan') this.updateScanInPlace();
  }

  onScanResult(result) {
    const { state } = this;
    const position = state.results.findIndex((held) => held.id === result.id);
    if (position >= 0) state.results[position] = result;
    else state.results.push(result);
    this.resultIndex = new Map(state.results.map((held, index) => [held.id, index]));
  }

  matchingCount() {
    if (this.mode === 'native') return this.state.filteredItemCount;
    return this.demoMatching().length;
  }

  recomputeFilteredCounts() {
    const { state } = this;
    const filter = filterRecord(state);
    const matching = state.results.filter((result) => matchesFilter(result, filter));
    const recoverable = matching.filter((result) => result.recoverable);
    state.filteredItemCount = matching.length;
    state.filteredResultCount = recoverable.length;
    state.filteredResultBytes = recoverable.reduce((sum, result) => sum + result.sizeBytes, 0);
  }

  onScanComplete(event) {
    const { state } = this;
    const accepted = this.acceptsJobEvent(event.scanId) && !state.scanFailure;
    if (event.scanId) this.endedJobs.add(event.scanId);
    if (!accepted) return;
    if (!state.scanId) state.scanId = event.scanId;
    this.closeStopQuestion();
    state.scanFailure = null;
    state.scanCanceled = event.canceled;
    state.scanWarnings = event.warnings;
    state.scanPartial = event.partial;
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
  }

  /** A scan that ended has nothing left to stop: asking would stop nothing, or the next job. */
  closeStopQuestion() {
    if (this.state.modal === 'cancel-scan') this.state.modal = null;
  }

  clearWorkingFoldersAfterFailure() {
    const { state } = this;
    const liveAnalysis = state.scanKind === 'filesystem' && isLiveSource(state.source);
    if (state.scanKind === 'deep' || liveAnalysis) state.destination = null;
    if (liveAnalysis) state.filesystemWorkspace = null;
  }

  onScanError(event) {
    const { state } = this;
    const accepted = this.acceptsJobEvent(event.scanId);
    if (event.scanId) this.endedJobs.add(event.scanId);
    if (!accepted) return;
    if (!state.scanId) state.scanId = event.scanId;
    this.closeStopQuestion();
    state.scanCancelPending = false;
    if (isStaleSourceCode(event.error.code)) this.markStale(event.error.code);
    this.clearWorkingFoldersAfterFailure();
    state.scanFailure = event.error;
    state.screen = 'scan';
    this.render();
  }

  /** Failures that no screen handles itself. */
  onError(error) {
    const { state } = this;
    this.toast(error.message, 'warning');
    const stale = isStaleSourceCode(error.code);
    if (stale) this.markStale(error.code);
    if (state.screen === 'scan') {
      this.closeStopQuestion();
      this.clearWorkingFoldersAfterFailure();
      state.scanFailure = error;
      this.render();
      return;
    }
    if (error.operation === 'recover_selected') {
      if (state.modal === 'cancel-recovery') state.modal = null;
      state.screen = stale ? 'results' : 'destination';
      this.render();
      return;
    }
    if (state.screen === 'recovering' && error.recoverable) {
      state.screen = 'destination';
      this.render();
    }
  }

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
  }

  // ---- history

  async loadHistory() {
    if (this.mode !== 'native') return;
    const { state } = this;
    const generation = ++this.historyGeneration;
    state.jobHistoryStatus = 'loading';
    state.jobHistoryError = null;
    if (state.screen === 'source') this.render();
    try {
      const entries = await this.backend.scanHistory();
      if (generation !== this.historyGeneration) return;
      state.jobHistory = entries;
      state.jobHistoryStatus = 'ready';
    } catch (failure) {
      if (generation !== this.historyGeneration) return;
      state.jobHistoryStatus = 'error';
      state.jobHistoryError = failureText(failure, 'Local job history is unavailable.');
    }
    if (state.screen === 'source') this.render();
  }

  historyEntry(jobId) {
    return this.state.jobHistory.find((entry) => entry.id === jobId);
  }

  /** Leaves the current review for a job from the history. */
  enterJob(entry) {
    const { state } = this;
    this.scrollMemory.clear();
    state.source = null;
    state.sourceStale = false;
    state.sourceReplaced = false;
    state.scanId = entry.id;
    state.scanFailure = null;
    state.scanCanceled = false;
    state.scanCancelPending = false;
    clearResults(state);
    this.clearPreviews();
  }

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
    state.query = '';
    state.categoryFilter = 'all';
    state.confidenceFilter = 'all';
    state.showExistingFiles = entry.sourceKind === 'folder';
    state.destination = null;
    state.recoveryProgress = null;
    state.recoverySummary = null;
    this.enterResults();
  }

  async resumeJob(jobId) {
    const entry = this.historyEntry(jobId);
    if (!entry || !entry.acquisitionResumeAvailable) return;
    const { state } = this;
    this.enterJob(entry);
    this.endedJobs.delete(entry.id);
    state.scanKind = 'deep';
    state.historyRequiresVerifiedDestination = true;
    state.scanWarnings = [];
    state.scanPartial = true;
    state.scanProgress = resumedProgress(entry);
    state.screen = 'scan';
    this.render();
    const generation = ++this.startGeneration;
    try {
      this.adoptStartedJob(generation, await this.backend.resumeScan(entry.id));
    } catch (failure) {
      if (generation !== this.startGeneration) return;
      state.scanCancelPending = false;
      state.scanFailure = normalizeError(failure, 'resume_scan', 'sourceUnavailable', 'The paused source acquisition could not be resumed.');
      this.render();
    }
  }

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
  }

  newScan() {
    resetReview(this.state);
    this.clearPreviews();
    this.scrollMemory.clear();
    this.render();
    this.loadHistory();
  }
}

Object.assign(App.prototype, reviewMethods);
