// The scan screen: what the scan is doing, how far it got, and how to stop it; or, once it
// failed, why and what to do next.
import { clampPercent, formatBytes, formatCount, formatDuration, formatPercent, formatRemaining } from '../../lib/format.js';
import { APPROVAL_WAIT, scanAnnouncement, scanEyebrow, scanHeadline, scanPhases } from '../../lib/progress.js';
import { failureSubject } from '../../lib/errors.js';
import { sourceCapabilities, sourceWord } from '../../lib/sources.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';
import { engineDetails } from './results.js';

const HELPER_HINTS = ['privileged helper', 'login items', 'requiresapproval', 'not enabled'];

export function offersHelper(error) {
  const message = String(error?.message ?? '').toLowerCase();
  return error?.code === 'permissionDenied' && HELPER_HINTS.some((hint) => message.includes(hint));
}

/** The failure view's title: what could not be used, which is not always the source. */
export function failureTitle(state) {
  const live = sourceCapabilities(state.source).live;
  const subject = failureSubject(state.scanFailure, { dataFolderWorkspace: state.scanKind === 'filesystem' && !live });
  if (subject === 'destination') return 'Oskavel couldn’t use the recovery destination';
  if (subject === 'dataFolder') return 'Oskavel couldn’t use its data folder';
  if (subject === 'approval') return 'Oskavel didn’t get administrator approval';
  if (subject === 'workspace') {
    return state.scanKind === 'deep' ? 'Oskavel couldn’t use the image workspace' : 'Oskavel couldn’t use the working folder';
  }
  return 'Oskavel couldn’t read the source';
}

/** A failure's box: what failed, its message and code, the system's own words folded away, then `after`. */
export function failureAlert(title, error, after = '') {
  return html`<div class="alert danger" role="alert">${icon('warning')}<div>
    <strong>${title}</strong>
    <p>${error.message}</p>
    <p class="muted">Error code: ${error.code}</p>
    ${engineDetails('What the system said', error.detail?.split('\n'))}
    ${after}
  </div></div>`;
}

function failureView(state) {
  const error = state.scanFailure;
  const helperBusy = state.busyAction === 'enable-macos-helper';
  return html`<section class="screen scan-screen failure" data-scan-failure>
    <p class="eyebrow">Scan stopped</p>
    <h1 data-screen-title tabindex="-1">${failureTitle(state)}</h1>
    <p class="lead">No recovery data was written to the source.</p>
    ${failureAlert(error.code === 'approvalCancelled' ? 'Administrator approval was cancelled' : 'The scan could not continue', error)}
    <div class="button-row">
      ${when(offersHelper(error), html`<button type="button" class="button primary" data-action="enable-macos-helper" ${helperBusy ? html`disabled` : ''}>${helperBusy ? 'Opening settings…' : 'Enable recovery helper'}</button>`)}
      ${when(error.recoverable && !state.sourceStale, html`<button type="button" class="button primary" data-action="retry-scan">${icon('refresh')}<span>Try again</span></button>`)}
      <button type="button" class="button secondary" data-action="back-source">${icon('arrowLeft')}<span>Back to source</span></button>
    </div>
  </section>`;
}

/** The texts and numbers of the scan screen, shared by the full render and the in-place update. */
export function scanFigures(state) {
  const progress = state.scanProgress ?? { phase: 'filesystem', percent: 0, bytesScanned: 0, found: 0, elapsedMs: 0, entriesScanned: 0 };
  const percent = clampPercent(progress.percent);
  const caps = sourceCapabilities(state.source);
  const headline = progress.awaitingApproval
    ? APPROVAL_WAIT
    : scanHeadline(progress.phase, state.scanKind, state.source, caps.systemSource);
  const bytes = progress.bytesScanned > 0;
  return {
    ...headline,
    percent,
    percentText: formatPercent(percent),
    angle: `${Math.round(percent * 3.6)}deg`,
    barValue: percent.toFixed(2),
    barWidth: `${Math.max(1, percent)}%`,
    found: formatCount(progress.found),
    checkedLabel: bytes ? 'Data checked' : 'Entries checked',
    checked: bytes ? formatBytes(progress.bytesScanned) : formatCount(progress.entriesScanned),
    elapsed: formatDuration(progress.elapsedMs),
    remaining: formatRemaining(percent, progress.remainingMs),
    currentPath: progress.currentPath,
    phases: scanPhases(state.scanKind, state.source, progress.phase, percent),
    announcement: scanAnnouncement(percent, progress.found, formatCount),
  };
}

export function phaseMark(phase) {
  if (phase.state === 'complete') return { mark: 'check', text: 'Complete' };
  if (phase.state === 'active') return { mark: String(phase.number), text: 'In progress' };
  return { mark: String(phase.number), text: 'Waiting' };
}

function phaseItem(phase, index) {
  const { mark, text } = phaseMark(phase);
  return html`<li class="phase ${phase.state}" data-ref="phase-${index}">
    <span class="phase-mark" data-ref="phase-mark-${index}">${mark === 'check' ? icon('check') : mark}</span>
    <span class="phase-name">${phase.name}</span>
    <span class="phase-state muted" data-ref="phase-state-${index}">${text}</span>
  </li>`;
}

export function scanScreen(state) {
  if (state.scanFailure) return failureView(state);
  const figures = scanFigures(state);
  const source = state.source;
  const sourceLabel = source?.volume?.label ?? source?.physicalDevice?.label ?? source?.label ?? 'Selected source';
  const path = figures.currentPath ?? source?.path ?? `Preparing ${sourceWord(source)}…`;
  const stopping = state.scanCancelPending;
  return html`<section class="screen scan-screen" data-scan-screen>
    <div class="scan-head">
      <div>
        <p class="eyebrow">${scanEyebrow(state.scanKind)}</p>
        <h1 data-screen-title tabindex="-1" data-ref="title">${figures.title}</h1>
        <p class="lead" data-ref="detail">${figures.detail}</p>
      </div>
      <button type="button" class="button secondary" data-action="cancel-scan" ${stopping ? html`disabled` : ''}>${stopping ? 'Stopping…' : 'Cancel scan'}</button>
    </div>
    <div class="scan-body panel">
      <div class="dial" data-ref="dial" style="--scan-progress: ${figures.angle}">
        <div class="dial-inner"><strong data-ref="percent">${figures.percentText}</strong><span>scanned</span></div>
      </div>
      <div class="scan-info">
        <div class="source-line">${icon('hardDrive')}<div><strong>${sourceLabel}</strong><span class="muted path" data-ref="path">${path}</span></div></div>
        <div class="progress-bar" role="progressbar" aria-label="Scan progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${figures.barValue}" data-ref="bar">
          <div class="progress-fill" data-ref="bar-fill" style="width: ${figures.barWidth}"></div>
        </div>
        <dl class="metrics">
          <div><dt>Files found</dt><dd data-ref="found">${figures.found}</dd></div>
          <div><dt data-ref="checked-label">${figures.checkedLabel}</dt><dd data-ref="checked">${figures.checked}</dd></div>
          <div><dt>Elapsed</dt><dd data-ref="elapsed">${figures.elapsed}</dd></div>
          <div><dt>Remaining</dt><dd data-ref="remaining">${figures.remaining}</dd></div>
        </dl>
        <ol class="phases">${figures.phases.map(phaseItem)}</ol>
      </div>
    </div>
    <p class="visually-hidden" aria-live="polite" data-ref="announcement">${figures.announcement}</p>
    <p class="footnote">You can cancel safely. Files already found will remain available to review.</p>
  </section>`;
}
