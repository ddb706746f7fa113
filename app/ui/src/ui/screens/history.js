// Recent jobs from the local catalog, with reopen, resume and remove.
import { formatBytes, formatCount, formatDateTime, lastPathComponent, plural } from '../../lib/format.js';
import { canReopen, checkpointedBytes, JOB_STATUS_LABELS, restoredFiles } from '../../lib/progress.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';

function entryRow(entry) {
  const name = entry.sourcePath ? lastPathComponent(entry.sourcePath) : 'Recovery job';
  const { done, total } = checkpointedBytes(entry);
  const restored = restoredFiles(entry);
  const count = restored
    ? `${formatCount(restored.count)} ${plural(restored.count, 'file', 'files')} restored`
    : `${formatCount(entry.itemCount)} items`;
  const line = [JOB_STATUS_LABELS[entry.status], formatDateTime(entry.updatedAtMs), count].join(' · ');
  const reopenable = canReopen(entry);
  return html`<li class="history-entry" data-job-id="${entry.id}">
    <span class="history-icon">${icon(entry.sourceKind === 'folder' ? 'folder' : 'hardDrive')}</span>
    <div class="history-text">
      <strong title="${entry.sourcePath}">${name}</strong>
      <span class="muted">${line}</span>
      ${restored ? html`<span class="muted path">In ${restored.folder}</span>` : ''}
      ${when(entry.acquisitionResumeAvailable && total > 0, html`<span class="muted">${done > 0 ? formatBytes(done) : '0 B'} of ${formatBytes(total)} safely checkpointed</span>`)}
      ${when(entry.errorMessage, html`<span class="history-error">${entry.errorMessage}</span>`)}
    </div>
    <div class="history-actions">
      ${when(entry.acquisitionResumeAvailable, html`<button type="button" class="button primary small" data-action="resume-job" data-job-id="${entry.id}">${entry.acquisitionStatus === 'paused' ? 'Resume imaging' : 'Continue recovery'}</button>`)}
      <button type="button" class="button secondary small" data-action="reopen-job" data-job-id="${entry.id}" ${reopenable ? '' : html`disabled`}>Reopen</button>
      <button type="button" class="button ghost small" data-action="delete-job" data-job-id="${entry.id}">Remove</button>
    </div>
  </li>`;
}

export function historySection(state) {
  const loading = state.jobHistoryStatus === 'loading';
  const entries = state.jobHistory;
  let body = '';
  if (loading && entries.length === 0) body = html`<p class="muted">Loading local jobs…</p>`;
  else if (entries.length === 0 && state.jobHistoryStatus !== 'error') {
    body = html`<p class="muted">Completed scans will appear here so their durable results can be reopened.</p>`;
  }
  return html`<section class="panel history" aria-labelledby="history-title">
    <div class="section-head">
      <div><p class="eyebrow">Local history</p><h2 id="history-title">Recent recovery jobs</h2></div>
      <button type="button" class="button secondary small" data-action="refresh-history" ${loading ? html`disabled` : ''}>${icon('refresh')}<span>Refresh</span></button>
    </div>
    ${when(state.jobHistoryStatus === 'error', html`<div class="alert danger" role="alert">${icon('warning')}<div><strong>History could not be loaded</strong><p>${state.jobHistoryError || 'Try again.'}</p></div></div>`)}
    ${body}
    ${when(entries.length > 0, html`<ul class="history-list">${entries.map(entryRow)}</ul>`)}
    <p class="footnote">Ordinary catalog history stays on this computer for 90 days, up to 100 jobs. Paused source images are retained until you resume or explicitly remove their job. Recovered files are never deleted here.</p>
  </section>`;
}
