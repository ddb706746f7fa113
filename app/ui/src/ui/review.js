// The controller's part for reviewing results and recovering them: page loads, filters, selection,
// previews, the destination, the recovery run and its end. Installed on the App class.
import { failureText, normalizeError } from '../lib/errors.js';
import { PAGE_SIZE, filterRecord, matchesFilter } from '../lib/results.js';
import {
  clearSelection, isSelected, pageSelection, refreshSelectedRecords, selectAllMatching, selectionRecord, selectedCount,
  setSelected,
} from '../lib/selection.js';
import { html } from './html.js';
import { destinationAlerts, recoveringFiguresOf } from './screens/recovery.js';
import { bannerMarkup, footerMarkup, listBody, pageSummary, previewPanel, resultsHeading } from './screens/results.js';

const SEARCH_WAIT_MS = 220;

export const reviewMethods = {
  // ---- what is on screen

  /** The demo's view of the held results: those matching the filter. */
  demoMatching() {
    const filter = filterRecord(this.state);
    return this.state.results.filter((result) => matchesFilter(result, filter));
  },

  /** The results on screen: the loaded page, or the demo's page of the held results. */
  pageRows() {
    const { state } = this;
    if (this.mode === 'native') return state.results;
    return this.demoMatching().slice(state.resultPage * PAGE_SIZE, (state.resultPage + 1) * PAGE_SIZE);
  },

  resultView() {
    const { state } = this;
    const rows = this.pageRows();
    const matchingCount = this.matchingCount();
    const active = rows.find((result) => result.id === state.activeResultId) ?? rows[0];
    return {
      mode: this.mode,
      rows,
      matchingCount,
      pageCount: Math.max(1, Math.ceil(matchingCount / PAGE_SIZE)),
      activeId: active?.id,
      activeResult: active,
      preview: { loading: active ? this.previewLoading.has(active.id) : false, failure: active ? this.previewFailures.get(active.id) : undefined },
    };
  },

  findResult(id) {
    return this.pageRows().find((result) => result.id === id);
  },

  // ---- page loads

  /** The control that has the focus, as a selector that finds it again after a render. */
  focusedControl() {
    const active = this.doc.activeElement;
    if (!active || !this.root.contains(active)) return undefined;
    if (active.name) return `[name="${active.name}"]`;
    if (active.dataset?.category) return `[data-category="${active.dataset.category}"]`;
    if (active.dataset?.action === 'results-next' || active.dataset?.action === 'results-previous') {
      return `[data-action="${active.dataset.action}"]`;
    }
    return undefined;
  },

  /** Loads one page of the native results; `reset` starts the paging and totals over. */
  async loadPage(cursor, pageIndex, reset) {
    const { state } = this;
    if (this.mode !== 'native') {
      this.showDemoPage(pageIndex);
      return;
    }
    const generation = ++this.pageLoadGeneration;
    const focus = this.focusedControl();
    state.resultLoading = true;
    const list = this.root.querySelector('[data-ref="list-body"]');
    if (list) list.innerHTML = String(html`<p class="list-empty">Loading this page…</p>`);
    for (const button of this.root.querySelectorAll('[data-action="results-next"], [data-action="results-previous"]')) button.disabled = true;
    const jobId = state.scanId;
    const filter = filterRecord(state);
    try {
      const page = await this.backend.resultPage(jobId, filter, cursor, PAGE_SIZE);
      if (generation !== this.pageLoadGeneration) return;
      if (reset) state.resultCursors = [0];
      state.resultCursors[pageIndex] = cursor;
      state.resultPage = pageIndex;
      state.resultNextCursor = page.nextCursor;
      state.resultHasMore = page.hasMore;
      state.results = page.results;
      for (const result of page.results) {
        const loaded = this.previewLoaded.get(result.id);
        if (loaded) result.preview = loaded;
      }
      this.resultIndex = new Map(page.results.map((result, index) => [result.id, index]));
      refreshSelectedRecords(state, page.results);
      if (reset) {
        const recoverable = page.results.filter((result) => result.recoverable);
        state.filteredItemCount = page.results.length;
        state.filteredResultCount = recoverable.length;
        state.filteredResultBytes = recoverable.reduce((sum, result) => sum + result.sizeBytes, 0);
      }
      state.activeResultId = page.results[0]?.id ?? null;
      state.resultLoading = false;
      if (state.screen === 'results') this.render({ focus });
      if (state.activeResultId) this.openPreview(state.activeResultId);
      if (reset) this.loadTotals(jobId, filter);
    } catch (failure) {
      if (generation !== this.pageLoadGeneration) return;
      state.resultLoading = false;
      this.toast(failureText(failure, 'This result page could not be loaded.'), 'warning');
      if (state.screen === 'results') this.render({ focus });
    }
  },

  async loadTotals(jobId, filter) {
    const { state } = this;
    const sent = JSON.stringify(filter);
    const current = () => state.screen === 'results' && state.scanId === jobId && JSON.stringify(filterRecord(state)) === sent;
    try {
      const totals = await this.backend.resultSummary(jobId, filter);
      if (!current()) return;
      state.filteredItemCount = totals.itemCount;
      state.filteredResultCount = totals.recoverableCount;
      state.filteredResultBytes = totals.totalBytes;
      this.updateCountersInPlace();
    } catch (failure) {
      if (!current()) return;
      this.toast(failureText(failure, 'Result totals could not be updated.'), 'warning');
    }
  },

  /** The demo pages its held results in the page itself; the first result of the view is opened. */
  showDemoPage(pageIndex) {
    const { state } = this;
    this.recomputeFilteredCounts();
    const pages = Math.max(1, Math.ceil(this.matchingCount() / PAGE_SIZE));
    state.resultPage = Math.min(Math.max(0, pageIndex), pages - 1);
    state.activeResultId = this.pageRows()[0]?.id ?? null;
    if (state.screen === 'results') this.render({ focus: this.focusedControl() });
    if (state.activeResultId) this.openPreview(state.activeResultId);
  },

  /** The results screen of a finished or reopened job, from its first page. */
  enterResults() {
    const { state } = this;
    state.resultPage = 0;
    state.screen = 'results';
    if (this.mode === 'native') {
      state.activeResultId = null;
      this.render();
      this.loadPage(0, 0, true);
    } else {
      this.showDemoPage(0);
      this.render();
    }
  },

  nextPage() {
    const { state } = this;
    if (this.mode !== 'native') {
      this.showDemoPage(state.resultPage + 1);
      return;
    }
    if (!state.resultHasMore || state.resultLoading) return;
    const index = state.resultPage + 1;
    state.resultCursors[index] = state.resultNextCursor;
    this.loadPage(state.resultNextCursor, index, false);
  },

  previousPage() {
    const { state } = this;
    const index = Math.max(0, state.resultPage - 1);
    if (this.mode !== 'native') {
      this.showDemoPage(index);
      return;
    }
    this.loadPage(state.resultCursors[index] ?? 0, index, false);
  },

  // ---- filters

  /** Any filter change: the selection goes, and the first page of the new filter loads. */
  filtersChanged() {
    clearTimeout(this.searchTimer);
    this.searchTimer = undefined;
    clearSelection(this.state);
    this.state.resultPage = 0;
    if (this.mode === 'native' && this.state.screen === 'results') this.updateSelectionInPlace();
    this.loadPage(0, 0, true);
  },

  setCategory(category) {
    this.state.categoryFilter = ['photo', 'video', 'document', 'audio', 'archive', 'other'].includes(category) ? category : 'all';
    this.filtersChanged();
  },

  searchTyped(text) {
    this.state.query = text;
    clearTimeout(this.searchTimer);
    if (this.mode !== 'native') {
      this.filtersChanged();
      return;
    }
    this.searchTimer = this.win.setTimeout(() => this.filtersChanged(), SEARCH_WAIT_MS);
  },

  clearFilters() {
    Object.assign(this.state, { query: '', categoryFilter: 'all', confidenceFilter: 'all', showExistingFiles: false });
    this.filtersChanged();
  },

  showExisting() {
    this.state.showExistingFiles = true;
    this.filtersChanged();
  },

  // ---- selection

  toggleResult(id, checked) {
    const result = this.findResult(id);
    if (!result) return;
    setSelected(this.state, result, checked);
    this.updateSelectionInPlace();
  },

  toggleVisible(checked) {
    for (const result of this.pageRows()) setSelected(this.state, result, checked);
    this.updateSelectionInPlace();
  },

  selectAllMatching() {
    selectAllMatching(this.state, filterRecord(this.state));
    this.updateSelectionInPlace();
  },

  clearSelection() {
    clearSelection(this.state);
    this.updateSelectionInPlace();
  },

  replaceInPlace(ref, markup) {
    const element = this.root.querySelector(`[data-ref="${ref}"]`);
    if (!element) return false;
    const text = String(markup);
    if (element.innerHTML !== text) element.innerHTML = text;
    return true;
  },

  updateCountersInPlace() {
    const { state } = this;
    if (state.screen !== 'results' || !this.root.querySelector('.results-screen')) {
      if (state.screen === 'results') this.render();
      return;
    }
    const view = this.resultView();
    this.setText(this.root, 'results-title', resultsHeading(state, view.matchingCount).title);
    this.setText(this.root, 'page-summary', pageSummary(state, view));
    this.replaceInPlace('banner', bannerMarkup(state, view));
    this.replaceInPlace('footer', footerMarkup(state));
  },

  /** Checkboxes, row marks, counters, banner and footer, without rebuilding the list. */
  updateSelectionInPlace() {
    const { state } = this;
    if (!this.root.querySelector('.results-screen')) {
      this.render();
      return;
    }
    const rows = this.pageRows();
    for (const result of rows) {
      const selected = result.recoverable && isSelected(state, result.id);
      const box = this.root.querySelector(`[data-result-check="${CSS.escape(result.id)}"]`);
      if (box && box.checked !== selected) box.checked = selected;
      box?.closest('.result-row')?.classList.toggle('selected', selected);
    }
    const visible = pageSelection(state, rows);
    const all = this.root.querySelector('input[name="select-visible"]');
    if (all) {
      all.checked = visible.checked;
      all.disabled = visible.disabled;
    }
    this.updateCountersInPlace();
  },

  // ---- preview

  updatePreviewInPlace() {
    const view = this.resultView();
    if (!this.replaceInPlace('preview-panel', previewPanel(view.activeResult, view.preview))) {
      if (this.state.screen === 'results') this.render();
      return;
    }
    for (const row of this.root.querySelectorAll('.result-row')) row.classList.toggle('active', row.dataset.rowId === view.activeId);
  },

  async openPreview(id) {
    const { state } = this;
    state.activeResultId = id;
    this.updatePreviewInPlace();
    if (this.previewLoaded.has(id) || this.previewLoading.has(id)) return;
    const result = this.findResult(id);
    const jobId = state.scanId;
    if (!result || !jobId) return;
    const epoch = this.reviewEpoch;
    this.previewFailures.delete(id);
    this.previewLoading.add(id);
    this.updatePreviewInPlace();
    try {
      const preview = await this.backend.resultPreview(jobId, result);
      if (epoch !== this.reviewEpoch) return;
      result.preview = preview;
      this.previewLoaded.set(id, preview);
      // The page may have been loaded again while the preview was read.
      const shown = this.findResult(id);
      if (shown) shown.preview = preview;
    } catch (failure) {
      if (epoch !== this.reviewEpoch) return;
      const error = normalizeError(failure, 'preview_recovery_file', 'io', 'The source file could not be read safely.');
      this.previewFailures.set(id, error.message);
      this.toast(`Preview unavailable: ${error.message}`, 'warning');
    }
    this.previewLoading.delete(id);
    if (state.activeResultId === id && state.screen === 'results') this.updatePreviewInPlace();
  },

  // ---- ways on from the results

  continueToDestination() {
    if (selectedCount(this.state) === 0) return;
    this.state.screen = 'destination';
    this.render();
  },

  async keepEverything() {
    const { state } = this;
    if (state.scanKind !== 'deep' || !state.scanId || state.busyAction === 'keep-everything') return;
    state.busyAction = 'keep-everything';
    this.render();
    try {
      await this.backend.keepEverything(state.scanId);
    } catch (failure) {
      this.toast(failureText(failure, 'The deep-scan folder could not be finalized.'), 'warning');
    }
    state.busyAction = null;
    if (state.screen === 'results') this.render();
  },

  tryFilesystemRecovery() {
    const { state } = this;
    state.scanKind = 'filesystem';
    this.resetAcknowledgements();
    Object.assign(state, { screen: 'source', filesystemWorkspace: null, destination: null, filesystemAnalysis: null, activePartitionId: null });
    this.render({ focus: 'input[name="scan-kind"][value="filesystem"]' });
  },

  // ---- destination and recovery

  async chooseRecoveryDestination() {
    const { state } = this;
    if (state.busyAction === 'choose-destination') return;
    state.busyAction = 'choose-destination';
    this.render();
    const folder = await this.pickFolder('recovery');
    if (folder) state.destination = folder;
    state.busyAction = null;
    this.render();
  },

  backToResults() {
    this.state.screen = 'results';
    this.render();
  },

  async startRecovery() {
    const { state } = this;
    if (state.screen !== 'destination' || !state.destination || selectedCount(state) === 0) return;
    if (destinationAlerts(state).length > 0) return;
    state.screen = 'recovering';
    state.recoveryJobId = state.scanId;
    state.recoveryProgress = null;
    state.recoverySummary = null;
    this.render();
    try {
      state.recoveryJobId = await this.backend.startRecovery(state.scanId, selectionRecord(state), state.destination);
    } catch (failure) {
      state.screen = 'destination';
      this.render();
      this.toast(failureText(failure, 'Recovery could not start.'), 'warning');
    }
  },

  onRecoveryProgress(progress) {
    this.state.recoveryProgress = progress;
    if (this.state.screen === 'recovering') this.updateRecoveryInPlace();
  },

  updateRecoveryInPlace() {
    const screen = this.root.querySelector('[data-recovering-screen]');
    if (!screen) {
      this.render();
      return;
    }
    const figures = recoveringFiguresOf(this.state);
    this.setText(screen, 'recovery-name', figures.name);
    this.setText(screen, 'recovery-count', figures.count);
    this.setText(screen, 'recovery-written', figures.written);
    screen.querySelector('[data-ref="recovery-bar"]')?.setAttribute('aria-valuenow', String(figures.percent));
    const fill = screen.querySelector('[data-ref="recovery-fill"]');
    if (fill) fill.style.width = `${figures.percent}%`;
  },

  onRecoveryComplete(summary) {
    const { state } = this;
    if (state.modal === 'cancel-recovery') state.modal = null;
    state.recoverySummary = summary;
    state.screen = 'success';
    this.render();
  },

  async confirmCancelRecovery() {
    const { state } = this;
    state.modal = null;
    this.render();
    const jobId = state.recoveryJobId;
    try {
      const cancelled = await this.backend.cancelRecovery(jobId);
      if (cancelled) {
        state.screen = state.scanKind === 'filesystem' ? 'partitions' : 'destination';
        state.recoveryProgress = null;
        this.render();
        this.toast('Recovery canceled. Files already copied were kept.', 'warning');
      } else {
        this.render();
        this.toast('Recovery is already finishing and could not be canceled.', 'warning');
      }
    } catch (failure) {
      // The copy goes on; the user learns that the stop did not reach it.
      this.toast(failureText(failure, 'Recovery could not be canceled. It continues.'), 'warning');
    }
  },

  recoverMore() {
    Object.assign(this.state, { screen: 'results', recoveryProgress: null, recoverySummary: null });
    this.render();
  },
};
