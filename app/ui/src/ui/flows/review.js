// Reviewing what a scan found: page loads and totals, filters, the selection and previews, and
// the ways on from the results.
import { failureText, normalizeError } from '../../lib/errors.js';
import { PAGE_SIZE, filterRecord, matchesFilter } from '../../lib/results.js';
import {
  clearSelection, isSelected, pageSelection, refreshSelectedRecords, selectAllMatching, setSelected,
} from '../../lib/selection.js';
import { html } from '../html.js';
import { bannerMarkup, footerMarkup, pageSummary, previewPanel, resultsHeading, resultsScreen } from '../screens/results.js';

const SEARCH_WAIT_MS = 220;

/** The results held, their paging and totals, and the selection among them. */
function resultFields() {
  return {
    results: [],
    resultPage: 0,
    resultCursors: [0],
    resultNextCursor: 0,
    resultHasMore: false,
    resultTotalCount: 0,
    resultLoading: false,
    // Why the first page of the current view could not be loaded: said in place of the list.
    resultLoadFailure: null,
    filteredItemCount: 0,
    filteredResultCount: 0,
    filteredResultBytes: 0,
    selectedIds: [],
    selectedResultsById: new Map(),
    selectionMode: 'explicit',
    selectionFilter: null,
    selectionExclusions: [],
    selectionExcludedResultsById: new Map(),
    activeResultId: null,
  };
}

function filterFields(showExistingFiles = false) {
  return {
    query: '',
    categoryFilter: 'all',
    confidenceFilter: 'all',
    showExistingFiles,
  };
}

function previewRuntime() {
  return {
    // Loaded previews by result id: a page loaded again brings new result records, which take
    // their preview from here rather than losing it.
    previewLoaded: new Map(),
    previewLoading: new Set(),
    previewFailures: new Map(),
    // Bumped by every page load, so that only the latest one's answer is shown.
    pageLoadGeneration: 0,
    // Bumped whenever the review starts over, so that a late preview answer of an earlier job
    // finds nothing to change.
    reviewEpoch: 0,
    searchTimer: undefined,
  };
}

export const reviewFlow = {
  name: 'review',

  state: () => ({ ...resultFields(), ...filterFields() }),

  runtime: previewRuntime,

  startOver() {
    this.clearReview();
    this.resetFilters();
  },

  actions: {
    'results-previous': (app) => app.previousPage(),
    'results-next': (app) => app.nextPage(),
    'reload-results': (app) => app.loadPage(0, 0, true),
    'select-all-matching': (app) => app.selectAllMatching(),
    'clear-selection': (app) => app.clearSelection(),
    'clear-filters': (app) => app.clearFilters(),
    'show-existing-files': (app) => app.showExisting(),
    'keep-everything': (app) => app.keepEverything(),
    'try-filesystem-recovery': (app) => app.tryFilesystemRecovery(),
  },

  clicks: {
    '[data-result-open]': (app, element) => app.openPreview(element.dataset.resultOpen),
    '[data-category]': (app, element) => app.setCategory(element.dataset.category),
  },

  changes: {
    'confidence-filter': (app, input) => {
      app.state.confidenceFilter = ['high', 'medium', 'low'].includes(input.value) ? input.value : 'all';
      app.filtersChanged();
    },
    'show-existing-files': (app, input) => {
      app.state.showExistingFiles = input.checked;
      app.filtersChanged();
    },
    'select-visible': (app, input) => app.toggleVisible(input.checked),
    'result-check': (app, input) => app.toggleResult(input.dataset.resultCheck, input.checked),
  },

  inputs: {
    'result-search': (app, input) => app.searchTyped(input.value),
  },

  screens: {
    results: (app) => resultsScreen(app.state, app.resultView()),
  },

  methods: {
    /** Results, paging, selection and previews emptied (a new run or another job). */
    clearReview() {
      Object.assign(this.state, resultFields());
      const own = this.runtime.review;
      own.reviewEpoch += 1;
      own.pageLoadGeneration += 1;
      clearTimeout(own.searchTimer);
      own.searchTimer = undefined;
      own.previewLoaded.clear();
      own.previewLoading.clear();
      own.previewFailures.clear();
    },

    resetFilters({ showExistingFiles = false } = {}) {
      Object.assign(this.state, filterFields(showExistingFiles));
    },

    onScanResult(result) {
      const { state } = this;
      const position = state.results.findIndex((held) => held.id === result.id);
      if (position >= 0) state.results[position] = result;
      else state.results.push(result);
    },

    matchingCount() {
      if (this.mode === 'native') return this.state.filteredItemCount;
      return this.demoMatching().length;
    },

    recomputeFilteredCounts() {
      const { state } = this;
      const filter = filterRecord(state);
      const matching = state.results.filter((result) => matchesFilter(result, filter));
      const recoverable = matching.filter((result) => result.recoverable);
      state.filteredItemCount = matching.length;
      state.filteredResultCount = recoverable.length;
      state.filteredResultBytes = recoverable.reduce((sum, result) => sum + result.sizeBytes, 0);
    },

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
      const own = this.runtime.review;
      return {
        mode: this.mode,
        rows,
        matchingCount,
        pageCount: Math.max(1, Math.ceil(matchingCount / PAGE_SIZE)),
        activeId: active?.id,
        activeResult: active,
        preview: { loading: active ? own.previewLoading.has(active.id) : false, failure: active ? own.previewFailures.get(active.id) : undefined },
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
      const own = this.runtime.review;
      const generation = ++own.pageLoadGeneration;
      const focus = this.focusedControl();
      state.resultLoading = true;
      const list = this.root.querySelector('[data-ref="list-body"]');
      if (list) list.innerHTML = String(html`<p class="list-empty">Loading this page…</p>`);
      for (const button of this.root.querySelectorAll('[data-action="results-next"], [data-action="results-previous"]')) button.disabled = true;
      const jobId = state.scanId;
      const filter = filterRecord(state);
      try {
        const page = await this.backend.resultPage(jobId, filter, cursor, PAGE_SIZE);
        if (generation !== own.pageLoadGeneration) return;
        if (reset) state.resultCursors = [0];
        state.resultCursors[pageIndex] = cursor;
        state.resultPage = pageIndex;
        state.resultNextCursor = page.nextCursor;
        state.resultHasMore = page.hasMore;
        state.results = page.results;
        for (const result of page.results) {
          const loaded = own.previewLoaded.get(result.id);
          if (loaded) result.preview = loaded;
        }
        refreshSelectedRecords(state, page.results);
        if (reset) {
          const recoverable = page.results.filter((result) => result.recoverable);
          state.filteredItemCount = page.results.length;
          state.filteredResultCount = recoverable.length;
          state.filteredResultBytes = recoverable.reduce((sum, result) => sum + result.sizeBytes, 0);
        }
        state.activeResultId = page.results[0]?.id ?? null;
        state.resultLoading = false;
        state.resultLoadFailure = null;
        if (state.screen === 'results') this.render({ focus });
        if (state.activeResultId) this.openPreview(state.activeResultId);
        if (reset) this.loadTotals(jobId, filter);
      } catch (failure) {
        if (generation !== own.pageLoadGeneration) return;
        state.resultLoading = false;
        if (reset) {
          // Nothing of the view can be shown: the list says why, and what can be done, in its place.
          state.results = [];
          state.activeResultId = null;
          state.resultLoadFailure = normalizeError(failure, 'list_scan_results', 'io', 'The found files could not be loaded.');
        } else {
          this.toast(failureText(failure, 'This result page could not be loaded.'), 'warning');
        }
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
      const own = this.runtime.review;
      clearTimeout(own.searchTimer);
      own.searchTimer = undefined;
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
      const own = this.runtime.review;
      this.state.query = text;
      clearTimeout(own.searchTimer);
      if (this.mode !== 'native') {
        this.filtersChanged();
        return;
      }
      own.searchTimer = this.win.setTimeout(() => this.filtersChanged(), SEARCH_WAIT_MS);
    },

    clearFilters() {
      this.resetFilters();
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
      const own = this.runtime.review;
      state.activeResultId = id;
      this.updatePreviewInPlace();
      if (own.previewLoaded.has(id) || own.previewLoading.has(id)) return;
      const result = this.findResult(id);
      const jobId = state.scanId;
      // A file the native side can no longer read has nothing to preview: the panel says why.
      if (!result || !jobId || result.unavailable) return;
      const epoch = own.reviewEpoch;
      own.previewFailures.delete(id);
      own.previewLoading.add(id);
      this.updatePreviewInPlace();
      try {
        const preview = await this.backend.resultPreview(jobId, result);
        if (epoch !== own.reviewEpoch) return;
        result.preview = preview;
        own.previewLoaded.set(id, preview);
        // The page may have been loaded again while the preview was read.
        const shown = this.findResult(id);
        if (shown) shown.preview = preview;
      } catch (failure) {
        if (epoch !== own.reviewEpoch) return;
        const error = normalizeError(failure, 'preview_recovery_file', 'io', 'The source file could not be read safely.');
        own.previewFailures.set(id, error.message);
        this.toast(`Preview unavailable: ${error.message}`, 'warning');
      }
      own.previewLoading.delete(id);
      if (state.activeResultId === id && state.screen === 'results') this.updatePreviewInPlace();
    },

    // ---- ways on from the results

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
      this.forgetWorkingFolders({ keepImageWorkspace: true });
      state.screen = 'source';
      this.render({ focus: 'input[name="scan-kind"][value="filesystem"]' });
    },
  },
};
