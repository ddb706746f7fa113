// The results screen's heading: what the scan found, and the ways on from here.
import { formatCount, plural } from '../../lib/format.js';
import { html, when } from '../html.js';
import { icon } from '../icons.js';

export function resultsHeading(state, matchingCount) {
  const files = state.showExistingFiles;
  const noun = files ? plural(matchingCount, 'file', 'files') : plural(matchingCount, 'recovery candidate', 'recovery candidates');
  const total = state.resultTotalCount;
  let summary = `${formatCount(total)} ${plural(total, 'file was', 'files were')} found in total.`;
  if (!files) summary += ' Files still present on the source are hidden by default.';
  if (state.scanCanceled) summary += ' The scan was stopped before completion.';
  return { title: `${formatCount(matchingCount)} ${noun} shown`, summary };
}

export function resultsScreen(state, matchingCount) {
  const heading = resultsHeading(state, matchingCount);
  const deep = state.scanKind === 'deep';
  const warned = state.scanWarnings.length > 0 || state.scanPartial;
  return html`<section class="screen results-screen">
    <div class="results-head">
      <div>
        <p class="eyebrow">Scan ${state.scanCanceled ? 'stopped' : 'complete'}</p>
        <h1 data-screen-title tabindex="-1">${heading.title}</h1>
        <p class="lead">${heading.summary}</p>
      </div>
      <div class="button-row">
        ${when(deep, html`<button type="button" class="button secondary" data-action="keep-everything" ${state.busyAction === 'keep-everything' ? html`disabled` : ''}>${state.busyAction === 'keep-everything' ? 'Finalizing…' : 'Keep everything'}</button>`)}
        <button type="button" class="button secondary" data-action="new-scan">${icon('refresh')}<span>New scan</span></button>
      </div>
    </div>
    ${when(warned, html`<div class="alert warning" role="status">${icon('warning')}<div>
      <strong>${state.scanPartial ? 'This scan completed with limited results' : 'The scan reported a warning'}</strong>
      <p>${state.scanWarnings.length ? state.scanWarnings.join(' · ') : 'Some areas could not be read. Review confidence before recovery.'}</p>
    </div></div>`)}
  </section>`;
}
