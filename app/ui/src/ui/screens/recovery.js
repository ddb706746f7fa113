// The destination screen, the recovery in progress and the success screen.
import { recoveryDestinationAlerts } from '../../lib/destinations.js';
import { formatBytes, formatCount, plural } from '../../lib/format.js';
import { failureFigures, partialFailure, recoveringFigures, successFigures } from '../../lib/recovery.js';
import { CATEGORIES, CATEGORY_LABELS } from '../../lib/results.js';
import { selectedBytes, selectedCount } from '../../lib/selection.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';
import { alert, folderRefusalAlert } from './source.js';

/** The recovery destination checks that fail for the current selection. */
export function destinationAlerts(state) {
  return recoveryDestinationAlerts(state, state.destination, selectedBytes(state));
}

function selectionLines(state) {
  if (state.selectionMode === 'allMatching') {
    const excluded = state.selectionExclusions.length;
    return html`<p class="selection-scope">All files matching the saved review filters${excluded ? `, except ${formatCount(excluded)} exclusions` : ''}.</p>`;
  }
  const held = [...state.selectedResultsById.values()];
  return html`<ul class="category-lines">${CATEGORIES.map((category) => {
    const count = held.filter((result) => result.category === category).length;
    return when(count > 0, html`<li><span>${CATEGORY_LABELS[category]}</span><strong>${formatCount(count)}</strong></li>`);
  })}</ul>`;
}

export function destinationScreen(state) {
  const { destination } = state;
  const count = selectedCount(state);
  const alerts = destinationAlerts(state);
  const choosing = state.choosingDestination;
  // A folder being chosen replaces the one shown: recovering now would copy into the old one.
  const ready = Boolean(destination) && count > 0 && alerts.length === 0 && !choosing;
  return html`<section class="screen destination-screen">
    <button type="button" class="link-button" data-action="back-results">${icon('arrowLeft')}<span>Back to review</span></button>
    <p class="eyebrow">Almost there</p>
    <h1 data-screen-title tabindex="-1">Choose where to save the recovered files.</h1>
    <p class="lead">Use a different drive or volume when possible. Writing to the source can overwrite files that have not been recovered yet.</p>
    <div class="destination-layout">
      <div>
        <div class="panel destination-card">
          <span class="option-icon">${icon('folder')}</span>
          ${destination
            ? html`<div class="destination-text"><p class="eyebrow">Recovery destination</p><strong>${destination.label}</strong>
                <span class="muted path">${destination.path}</span>
                ${when(typeof destination.freeBytes === 'number' && destination.freeBytes > 0, html`<span class="muted">${formatBytes(destination.freeBytes)} available</span>`)}</div>`
            : html`<div class="destination-text"><strong>No destination chosen</strong><span class="muted">Oskavel will create files only in the folder you choose.</span></div>`}
          <button type="button" class="button secondary" data-action="choose-destination" ${choosing ? html`disabled` : ''}>${choosing ? 'Opening…' : destination ? 'Change' : 'Choose folder'}</button>
        </div>
        ${alerts.map((item) => alert('warning', item.title, item.text))}
        ${folderRefusalAlert(state)}
        <div class="panel organization">
          <h2>Organization</h2>
          <div class="fixed-option">${icon('check')}<div><strong>Never overwrite an existing file</strong><p class="muted">Duplicates receive a numbered filename.</p></div></div>
        </div>
      </div>
      <aside class="panel selection-card">
        <p class="eyebrow">Selected for recovery</p>
        <strong class="selection-count">${formatCount(count)} ${plural(count, 'file', 'files')}</strong>
        <span class="muted">${formatBytes(selectedBytes(state))} total</span>
        ${selectionLines(state)}
        <p class="footnote">Oskavel does not modify the original source during recovery.</p>
      </aside>
    </div>
    <div class="results-footer">
      <div class="results-footer-text">
        <strong>${formatCount(count)} ${plural(count, 'file', 'files')} ready</strong>
        <span class="muted">${destination ? `Save copies to ${destination.label}` : 'Choose a recovery folder to continue'}</span>
      </div>
      <button type="button" class="button primary" data-action="start-recovery" ${ready ? '' : html`disabled`}>Recover ${formatCount(count)} ${plural(count, 'file', 'files')}${icon('arrowRight')}</button>
    </div>
  </section>`;
}

export function recoveringFiguresOf(state) {
  return recoveringFigures(state.recoveryProgress, selectedCount(state), state.destination);
}

export function recoveringScreen(state) {
  const figures = recoveringFiguresOf(state);
  return html`<section class="screen recovering-screen" data-recovering-screen>
    <p class="eyebrow">Recovery in progress</p>
    <h1 data-screen-title tabindex="-1">Saving your files safely.</h1>
    <p class="lead">Keep the source and destination connected until recovery is complete.</p>
    <div class="panel recovering-card">
      <div class="recovering-line"><strong data-ref="recovery-name">${figures.name}</strong><span data-ref="recovery-count">${figures.count}</span></div>
      <div class="progress-bar" role="progressbar" aria-label="Recovery progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${figures.percent}" data-ref="recovery-bar">
        <div class="progress-fill" data-ref="recovery-fill" style="width: ${figures.percent}%"></div>
      </div>
      <div class="recovering-line muted"><span data-ref="recovery-written">${figures.written}</span><span>${figures.destination}</span></div>
    </div>
    <button type="button" class="button secondary" data-action="cancel-recovery">Cancel recovery</button>
  </section>`;
}

/** A run that copied none of the files: why, and a way on with the same selection. */
export function recoveryFailedScreen(state) {
  const figures = failureFigures(state.recoverySummary, state.destination);
  return html`<section class="screen recovery-failed-screen">
    <span class="failure-mark">${icon('warning')}</span>
    <p class="eyebrow">Recovery failed</p>
    <h1 data-screen-title tabindex="-1">${figures.title}</h1>
    <p class="lead">${figures.sentence}</p>
    ${alert('danger', 'Why the copies failed', figures.reason, when(figures.share, html`<p>${figures.share}</p>`))}
    <div class="panel destination-card">
      <span class="option-icon">${icon('folder')}</span>
      <div class="destination-text"><strong>${state.destination?.label ?? 'Recovery destination'}</strong><span class="muted path">${figures.path}</span></div>
    </div>
    <p class="muted">Choose another folder to try the same ${formatCount(selectedCount(state))} ${plural(selectedCount(state), 'file', 'files')} again.</p>
    <div class="button-row">
      <button type="button" class="button primary" data-action="recover-elsewhere">${icon('folder')}<span>Choose another folder</span></button>
      <button type="button" class="button secondary" data-action="back-results">${icon('arrowLeft')}<span>Back to review</span></button>
    </div>
  </section>`;
}

export function successScreen(state) {
  const figures = successFigures(state.recoverySummary, selectedCount(state), selectedBytes(state), state.destination);
  const failures = partialFailure(state.recoverySummary);
  return html`<section class="screen success-screen">
    <span class="success-mark">${icon('circleCheck')}</span>
    <p class="eyebrow">Recovery complete</p>
    <h1 data-screen-title tabindex="-1">${figures.title}</h1>
    <p class="lead">${figures.sentence}</p>
    <dl class="success-figures">
      <div><dt>Recovered</dt><dd>${figures.recovered}</dd><span class="muted">${figures.recoveredBytes}</span></div>
      <div><dt>Skipped</dt><dd>${figures.skipped}</dd><span class="muted">Existing files kept</span></div>
      <div><dt>Couldn’t recover</dt><dd>${figures.failed}</dd><span class="muted">${figures.failedText}</span></div>
    </dl>
    ${failures ? alert('warning', failures.title, failures.text, when(failures.share, html`<p>${failures.share}</p>`)) : ''}
    <div class="panel destination-card">
      <span class="option-icon">${icon('folder')}</span>
      <div class="destination-text"><strong>${figures.place}</strong><span class="muted path">${figures.path}</span></div>
    </div>
    <div class="button-row">
      <button type="button" class="button secondary" data-action="recover-more">Recover more from this scan</button>
      <button type="button" class="button primary" data-action="new-scan">Start another scan</button>
    </div>
  </section>`;
}
