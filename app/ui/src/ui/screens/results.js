// The results screen: what the scan found, the filters, the list grouped by category with its
// selection, and the preview of one file. Parts of it are also rebuilt alone for in-place updates.
import { formatBytes, formatCount, plural, safeImageSource } from '../../lib/format.js';
import {
  CATEGORIES, CATEGORY_LABELS, HEALTH_TEXTS, confidenceBand, confidenceLabel, filterActive, formatResultDate,
  groupByCategory,
} from '../../lib/results.js';
import { scanOutcomeAlert, scanOutcomeEyebrow } from '../../lib/progress.js';
import { isSelected, pageSelection, selectAllBanner, selectedBytes, selectedCount } from '../../lib/selection.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';

const CATEGORY_ICONS = { photo: 'image', video: 'video', document: 'document', audio: 'music', archive: 'archive', other: 'document' };
const LOADING_PAGE = 'Loading this page…';

/** Captured engine text, closed until asked for. */
export function engineDetails(summary, lines) {
  if (!lines?.length) return '';
  return html`<details class="engine-details"><summary>${summary}</summary><pre>${lines.join('\n')}</pre></details>`;
}

export function resultsHeading(state, matchingCount) {
  const files = state.showExistingFiles;
  const noun = files ? plural(matchingCount, 'file', 'files') : plural(matchingCount, 'recovery candidate', 'recovery candidates');
  const total = state.resultTotalCount;
  let summary = `${formatCount(total)} ${plural(total, 'file was', 'files were')} found in total.`;
  if (!files) summary += ' Files still present on the source are hidden by default.';
  if (state.scanCanceled || state.scanInterrupted || state.scanStopReason) summary += ' The scan was stopped before completion.';
  return { title: `${formatCount(matchingCount)} ${noun} shown`, summary };
}

/** The line above the list: rows and matching results, and how many are selected. */
export function pageSummary(state, view) {
  const selected = `${formatCount(selectedCount(state))} selected`;
  if (view.mode === 'native') {
    return `${formatCount(view.rows.length)} on this page · ${formatCount(state.filteredItemCount)} matching · ${selected}`;
  }
  const narrowed = view.matchingCount !== state.results.length;
  return `${formatCount(view.matchingCount)} ${narrowed ? 'matching' : 'total'} · ${selected}`;
}

export function bannerMarkup(state, view) {
  const banner = view.mode === 'native' ? selectAllBanner(state, view.rows.length) : null;
  if (!banner) return '';
  return html`<div class="select-banner" role="status"><span>${banner.text}</span>
    <button type="button" class="button secondary small" data-action="${banner.action}">${banner.button}</button></div>`;
}

export function footerMarkup(state) {
  const count = selectedCount(state);
  return html`<div class="results-footer-text">
      <strong>${formatCount(count)} ${plural(count, 'file', 'files')} selected</strong>
      <span class="muted">${count > 0 ? formatBytes(selectedBytes(state)) : 'Select files to continue'}</span>
    </div>
    <button type="button" class="button primary" data-action="continue-destination" ${count === 0 ? html`disabled` : ''}>Choose recovery location${icon('arrowRight')}</button>`;
}

function row(state, result, activeId) {
  const selected = isSelected(state, result.id);
  const band = confidenceBand(result.confidence);
  return html`<li class="result-row${selected && result.recoverable ? ' selected' : ''}${result.id === activeId ? ' active' : ''}" data-row-id="${result.id}">
    <label class="row-check"><input type="checkbox" data-result-check="${result.id}" ${selected && result.recoverable ? html`checked` : ''} ${result.recoverable ? '' : html`disabled`}>
      <span class="visually-hidden">Select ${result.name} for recovery</span></label>
    <button type="button" class="row-open" data-result-open="${result.id}" aria-label="Preview ${result.name}">
      <span class="row-icon">${icon(CATEGORY_ICONS[result.category])}</span>
      <span class="row-text"><strong>${result.name}</strong><span class="muted path">${result.originalPath ?? 'Original location unavailable'}</span></span>
      <span class="row-date muted">${formatResultDate(result.modifiedAt)}</span>
      <span class="row-size">${formatBytes(result.sizeBytes)}</span>
      ${result.recoverable
        ? html`<span class="chip band-${band}">${confidenceLabel(result.confidence)}</span>`
        : html`<span class="chip preview-only">${result.unavailable ? 'Missing' : 'Preview only'}</span>`}
    </button>
  </li>`;
}

function emptyList(state) {
  if (state.resultLoading) return html`<p class="list-empty">${LOADING_PAGE}</p>`;
  if (state.resultLoadFailure) {
    return html`<div class="list-empty" role="alert"><strong>The found files can’t be shown</strong>
      <p>${state.resultLoadFailure.message}</p>
      <div class="button-row"><button type="button" class="button primary" data-action="reload-results">${icon('refresh')}<span>Try again</span></button>
      <button type="button" class="button secondary" data-action="new-scan">Choose another source</button></div></div>`;
  }
  const active = filterActive(state);
  if (state.scanKind === 'deep' && !active && state.resultTotalCount === 0) {
    const ready = state.engineStatus?.filesystemScanReady === true && state.source?.volume?.acquisitionSupported === true;
    return html`<div class="list-empty"><strong>No deleted files were found</strong>
      <p>The scan finished without finding recognizable deleted files. On an SSD, older data may already have been cleared. You can also look for lost folder information instead.</p>
      <div class="button-row"><button type="button" class="button primary" data-action="try-filesystem-recovery" ${ready ? '' : html`disabled`}>Look for lost folders</button>
      <button type="button" class="button secondary" data-action="new-scan">Choose another source</button></div></div>`;
  }
  if (!state.showExistingFiles && !active && state.resultTotalCount > 0) {
    return html`<div class="list-empty"><strong>No recovery candidates are showing</strong>
      <p>This scan found only files that are still available on the source. You can show them for review, or run a deep/filesystem scan to look for deleted data.</p>
      <button type="button" class="button secondary" data-action="show-existing-files">Show existing files</button></div>`;
  }
  return html`<div class="list-empty"><strong>No files match these filters</strong>
    <p>Try another file type, confidence level, or search.</p>
    <button type="button" class="button secondary" data-action="clear-filters">Clear filters</button></div>`;
}

export function listBody(state, view) {
  if (view.rows.length === 0) return emptyList(state);
  const activeId = view.activeId;
  return groupByCategory(view.rows).map((group) => html`<section class="result-group">
    <h3>${group.label} <span class="count">${formatCount(group.results.length)}</span></h3>
    <ul class="result-list">${group.results.map((result) => row(state, result, activeId))}</ul>
  </section>`);
}

function navigation(state, view) {
  const more = view.mode === 'native' ? state.resultHasMore : state.resultPage + 1 < view.pageCount;
  if (state.resultPage === 0 && !more) return '';
  const where = view.mode === 'native'
    ? `Page ${formatCount(state.resultPage + 1)} · ${formatCount(view.rows.length)} shown`
    : `Page ${formatCount(state.resultPage + 1)} of ${formatCount(view.pageCount)} · ${formatCount(view.rows.length)} shown`;
  return html`<nav class="pager" aria-label="Result pages">
    <button type="button" class="button secondary small" data-action="results-previous" ${state.resultPage === 0 || state.resultLoading ? html`disabled` : ''}>${icon('arrowLeft')}<span>Previous</span></button>
    <span class="muted" data-ref="pager-text">${where}</span>
    <button type="button" class="button secondary small" data-action="results-next" ${!more || state.resultLoading ? html`disabled` : ''}><span>Next</span>${icon('arrowRight')}</button>
  </nav>`;
}

/** The preview panel for the active result; `preview` says whether it is loading or failed. */
export function previewPanel(result, preview) {
  if (!result) {
    return html`<div class="preview-empty">${icon('eye')}<strong>No file selected</strong>
      <p class="muted">Choose a file to inspect its preview and recovery evidence.</p></div>`;
  }
  const facts = [result.name, formatBytes(result.sizeBytes), result.extension || 'Unknown format'].join(' · ');
  let body;
  const picture = safeImageSource(result.preview.imageAsset);
  if (result.unavailable) {
    body = html`<div class="preview-note warning"><strong>This file can’t be saved</strong><p>${result.unavailable}.</p></div>`;
  } else if (preview.loading) {
    body = html`<div class="preview-note"><strong>Loading preview…</strong><p class="muted">Reading a bounded copy without changing the source.</p></div>`;
  } else if (preview.failure) {
    body = html`<div class="preview-note warning"><strong>Preview unavailable</strong><p>${preview.failure} Select the file again to retry.</p></div>`;
  } else if ((result.preview.kind === 'image' || result.preview.kind === 'video') && picture) {
    body = html`<figure class="preview-picture"><img src="${picture}" alt="Preview of ${result.name}">
      ${when(result.preview.kind === 'video', html`<span class="play-mark">${icon('play')}</span><figcaption>Recovered frame preview</figcaption>`)}</figure>`;
  } else if (result.preview.kind === 'document' && result.preview.text) {
    body = html`<div class="preview-page"><span class="page-kind">${result.extension}</span><pre>${result.preview.text}</pre></div>`;
  } else {
    body = html`<div class="preview-generic">${icon(CATEGORY_ICONS[result.category])}<strong>${result.extension || 'FILE'}</strong>
      <p class="muted">A visual preview is not available, but metadata can still be checked.</p></div>`;
  }
  const metadata = Object.entries(result.preview.metadata ?? {});
  return html`<p class="eyebrow">Preview</p>
    <h2 class="preview-title">${result.name}</h2>
    <p class="muted preview-facts">${facts}</p>
    ${body}
    <div class="evidence"><span class="chip band-${confidenceBand(result.confidence)}">${confidenceLabel(result.confidence)} confidence</span>
      <strong>${HEALTH_TEXTS[result.health]}</strong><p class="muted">${result.reason}</p></div>
    <dl class="metadata">
      ${metadata.map(([name, value]) => html`<div><dt>${name}</dt><dd>${value}</dd></div>`)}
      <div><dt>Original location</dt><dd>${result.originalPath ?? 'Unknown'}</dd></div>
    </dl>
    <p class="footnote">Confidence describes the evidence Oskavel found. It is not a guarantee that every part of the file will open.</p>`;
}

function toolbar(state) {
  const tabs = [['all', 'All'], ...CATEGORIES.map((category) => [category, CATEGORY_LABELS[category]])];
  return html`<div class="toolbar">
    <label class="search">${icon('search')}<span class="visually-hidden">Search recovered files</span>
      <input type="search" name="result-search" placeholder="Search name, type, or path" value="${state.query}" autocomplete="off"></label>
    <label class="confidence"><span>Confidence</span>
      <select name="confidence-filter">
        ${[['all', 'All confidence'], ['high', 'High'], ['medium', 'Medium'], ['low', 'Low']].map(([value, label]) => html`<option value="${value}" ${state.confidenceFilter === value ? html`selected` : ''}>${label}</option>`)}
      </select></label>
    <div class="tabs" role="tablist" aria-label="File types">
      ${tabs.map(([value, label]) => html`<button type="button" role="tab" class="tab${state.categoryFilter === value ? ' current' : ''}" data-category="${value}" aria-selected="${state.categoryFilter === value ? 'true' : 'false'}">${label}</button>`)}
    </div>
    <label class="check existing"><input type="checkbox" name="show-existing-files" ${state.showExistingFiles ? html`checked` : ''}>
      <span>Show files still on the source <span class="muted">${state.scanKind === 'quick' ? 'On for this review' : 'Off by default'}</span></span></label>
  </div>`;
}

/**
 * `view`: {mode, rows (the results on screen), matchingCount, pageCount (demo), activeId,
 * activeResult, preview: {loading, failure}}.
 */
export function resultsScreen(state, view) {
  const heading = resultsHeading(state, view.matchingCount);
  const deep = state.scanKind === 'deep';
  const outcome = scanOutcomeAlert(state);
  const visible = pageSelection(state, view.rows);
  return html`<section class="screen results-screen">
    <div class="results-head">
      <div>
        <p class="eyebrow">${scanOutcomeEyebrow(state)}</p>
        <h1 data-screen-title tabindex="-1" data-ref="results-title">${heading.title}</h1>
        <p class="lead">${heading.summary}</p>
      </div>
      <div class="button-row">
        ${when(deep && !state.resultLoadFailure, html`<button type="button" class="button secondary" data-action="keep-everything" ${state.busyAction === 'keep-everything' ? html`disabled` : ''}>${state.busyAction === 'keep-everything' ? 'Finalizing…' : 'Keep everything'}</button>`)}
        <button type="button" class="button secondary" data-action="new-scan">${icon('refresh')}<span>New scan</span></button>
      </div>
    </div>
    ${outcome ? html`<div class="alert warning" role="status" data-scan-outcome>${icon('warning')}<div>
      <strong>${outcome.title}</strong>
      <p>${outcome.text}</p>
      ${engineDetails('What PhotoRec reported', outcome.engineLines)}
    </div></div>` : ''}
    ${when(deep, html`<div class="note">${icon('info')}<div>
      <strong>${state.source?.volume?.trimRisk === 'likely' ? 'A note about this SSD' : 'Why some names are missing'}</strong>
      <p>A deep scan recognizes file contents even when the old folder information is gone, so generated names are normal.${state.source?.volume?.trimRisk === 'likely' ? ' This SSD may also have already cleared older deleted data.' : ''}</p>
    </div></div>`)}
    ${toolbar(state)}
    <div class="results-layout">
      <section class="panel list-panel" aria-label="Found files">
        <div class="list-head">
          <label class="check select-visible"><input type="checkbox" name="select-visible" ${visible.checked ? html`checked` : ''} ${visible.disabled ? html`disabled` : ''}><span>Select this page</span></label>
          <span class="muted" data-ref="page-summary">${pageSummary(state, view)}</span>
        </div>
        <div data-ref="banner">${bannerMarkup(state, view)}</div>
        <div class="list-body" data-ref="list-body" data-preserve-scroll="results-list">${listBody(state, view)}</div>
        ${navigation(state, view)}
      </section>
      <aside class="panel preview-panel" data-ref="preview-panel" aria-live="polite">${previewPanel(view.activeResult, view.preview)}</aside>
    </div>
    ${when(!state.resultLoadFailure, html`<div class="results-footer" data-ref="footer">${footerMarkup(state)}</div>`)}
  </section>`;
}
