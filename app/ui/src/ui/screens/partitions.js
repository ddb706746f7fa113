// The partitions an analysis found, the undelete of one of them into a separate folder, and the
// end of that undelete.
import {
  activeCandidate, analysisWarning, candidateDetail, candidateLines, candidateName, confidenceText,
  deepScanOffer, layoutSentence, partitionFooter, partitionsTitle, undeleteSavedSentence,
} from '../../lib/partitions.js';
import { failureSubject } from '../../lib/errors.js';
import { formatCount, plural } from '../../lib/format.js';
import { APPROVAL_WAIT } from '../../lib/progress.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';
import { engineDetails } from './results.js';
import { failureAlert } from './scan.js';
import { alert, folderRefusalAlert } from './source.js';

function noAnalysis() {
  return html`<section class="screen partitions-screen">
    <h1 data-screen-title tabindex="-1">No scan results are available</h1>
    <div class="button-row"><button type="button" class="button primary" data-action="new-scan">Start again</button></div>
  </section>`;
}

function candidateCard(candidate, line, activeId) {
  const active = candidate.id === activeId;
  return html`<li><button type="button" class="partition-card${active ? ' active' : ''}" data-partition="${candidate.id}" aria-pressed="${active ? 'true' : 'false'}">
    <span class="partition-head"><strong>${candidateName(candidate)}</strong><span class="chip band-${candidate.confidence}">${confidenceText(candidate)}</span></span>
    <span class="muted">${line}</span>
  </button></li>`;
}

function detailPanel(candidate) {
  if (!candidate) return html`<aside class="panel partition-detail"><strong>No candidate selected</strong></aside>`;
  const detail = candidateDetail(candidate);
  return html`<aside class="panel partition-detail">
    <p class="eyebrow">Possible partition</p>
    <h2>${detail.name}</h2>
    <p class="muted">${detail.description}</p>
    <dl class="metadata">${detail.facts.map(([name, value]) => html`<div><dt>${name}</dt><dd>${value}</dd></div>`)}</dl>
    <div class="partition-confidence">
      <span class="chip band-${candidate.confidence}">${detail.confidence}</span><strong>Possible match</strong>
      <p class="muted">Confidence estimates how likely this partition is valid. It does not guarantee every file can be recovered.</p>
    </div>
    ${detail.recovery.title
      ? alert('warning', detail.recovery.title, detail.recovery.text)
      : html`<p class="partition-recovery">${detail.recovery.text}</p>`}
  </aside>`;
}

/**
 * How the last undelete failed, kept until the next one starts: what went wrong, the system's own
 * words folded away, and how to go on.
 */
function undeleteFailureAlert(state) {
  const error = state.undeleteFailure;
  if (!error) return '';
  const approval = failureSubject(error) === 'approval';
  const again = error.recoverable && !state.sourceStale;
  return html`<div data-undelete-failure>${failureAlert(
    approval ? 'Oskavel didn’t get administrator approval' : 'The recovery couldn’t finish',
    error,
    html`<p>${again ? 'The source wasn’t changed. Choose the recovery folder again to try once more.' : 'The source wasn’t changed.'}</p>`,
  )}</div>`;
}

export function partitionsScreen(state) {
  const report = state.filesystemAnalysis;
  if (!report) return noAnalysis();
  const candidate = activeCandidate(report, state.activePartitionId);
  const offer = deepScanOffer(state.engineStatus, state.source);
  const warning = analysisWarning(report);
  const footer = partitionFooter(candidate, offer);
  const busy = state.busyAction === 'recover-partition';
  return html`<section class="screen partitions-screen">
    <div class="results-head">
      <div>
        <p class="eyebrow">Lost partitions</p>
        <h1 data-screen-title tabindex="-1">${partitionsTitle(report.candidates.length)}</h1>
        <p class="lead">${layoutSentence(report, state.source)}</p>
      </div>
      <button type="button" class="button secondary" data-action="new-scan">New scan</button>
    </div>
    ${undeleteFailureAlert(state)}
    ${alert('info', 'Your disk wasn’t changed', 'These are read-only views. Oskavel won’t repair or rewrite the source.')}
    ${warning ? alert('warning', warning.title, warning.text) : ''}
    <div class="partitions-layout">
      <div class="panel partition-list">
        <h2>Possible partitions</h2>
        ${report.candidates.length
          ? html`<ul>${candidateLines(report.candidates).map((line, at) => candidateCard(report.candidates[at], line, candidate?.id))}</ul>`
          : html`<div class="list-empty"><strong>No coherent partition candidates were found</strong><span>${offer.text}</span></div>`}
      </div>
      ${detailPanel(candidate)}
    </div>
    ${warning ? engineDetails('What TestDisk reported', warning.details) : ''}
    ${folderRefusalAlert(state)}
    <div class="results-footer">
      <div class="results-footer-text"><strong>${footer.name}</strong><span class="muted">${footer.text}</span></div>
      <button type="button" class="button primary" data-action="${footer.action}" ${footer.enabled && !busy ? '' : html`disabled`}>${busy ? 'Opening…' : footer.label}${icon('arrowRight')}</button>
    </div>
  </section>`;
}

export function undeletingScreen(state) {
  const awaiting = Boolean(state.scanProgress?.awaitingApproval);
  return html`<section class="screen recovering-screen" data-undelete-screen ${when(awaiting, html`data-awaiting-approval`)}>
    <p class="eyebrow">Recovery in progress</p>
    <h1 data-screen-title tabindex="-1">${awaiting ? APPROVAL_WAIT.title : 'Copying deleted files safely.'}</h1>
    <p class="lead">${awaiting ? APPROVAL_WAIT.detail : 'Recovered copies are going only to the separate folder you chose.'}</p>
    <div class="panel recovering-card">
      <div class="recovering-line"><strong data-ref="undelete-line">${state.scanProgress?.currentPath ?? 'Examining deleted files…'}</strong><span>${awaiting ? 'Waiting' : 'Working'}</span></div>
      <div class="progress-bar indeterminate" role="progressbar" aria-label="Recovery progress"><div class="progress-fill"></div></div>
      <div class="recovering-line muted"><span>The source won’t be changed</span><span>Destination: ${state.destination?.label ?? 'Selected folder'}</span></div>
    </div>
    <button type="button" class="button secondary" data-action="cancel-recovery">Cancel recovery</button>
  </section>`;
}

export function undeleteSuccessScreen(state) {
  const summary = state.filesystemRecoverySummary;
  const warnings = summary?.warnings ?? [];
  const restored = summary?.restoredCount;
  return html`<section class="screen success-screen">
    <span class="success-mark">${icon('circleCheck')}</span>
    <p class="eyebrow">Recovery complete</p>
    <h1 data-screen-title tabindex="-1">${restored === 0 ? 'No deleted files were restored.' : 'Your recovered files are ready.'}</h1>
    <p class="lead">${undeleteSavedSentence(state.source)}</p>
    ${warnings.length > 0 ? alert('warning', 'Some files need attention', warnings.join(' · ')) : ''}
    ${restored === 0 ? alert('warning', 'Nothing was copied', 'TestDisk found no deleted files it could copy from this partition. A deep scan of the source can still find files by their contents.') : ''}
    <div class="panel destination-card">
      <span class="option-icon">${icon('folder')}</span>
      <div class="destination-text"><strong>${state.destination?.label ?? 'Recovery destination'}</strong>
        ${restored > 0 ? html`<span data-ref="restored-count">${formatCount(restored)} ${plural(restored, 'file', 'files')} restored to this folder</span>` : ''}
        <span class="muted path">${summary?.destination || state.destination?.path || ''}</span></div>
    </div>
    <div class="button-row">
      <button type="button" class="button secondary" data-action="back-partitions">Review another partition</button>
      <button type="button" class="button primary" data-action="new-scan">Start another scan</button>
    </div>
  </section>`;
}
