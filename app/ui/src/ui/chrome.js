// The parts around every screen: the header with its steps, and the confirmation modal.
import { html, trusted, when } from './html.js';
import { icon } from './icons.js';

const STEPS = ['Choose', 'Scan', 'Review', 'Save'];

export function currentStep(screen) {
  if (screen === 'source') return 1;
  if (screen === 'scan') return 2;
  if (screen === 'results' || screen === 'partitions') return 3;
  return 4;
}

export function header(screen) {
  const step = currentStep(screen);
  return html`<header class="app-header" data-drag-region>
    <div class="brand"><img src="/oskavel-mark.svg" width="30" height="30" alt=""><span>Oskavel</span></div>
    <ol class="steps" aria-label="Recovery steps">
      ${STEPS.map((name, index) => {
        const number = index + 1;
        const status = number < step ? 'done' : number === step ? 'current' : 'upcoming';
        return html`<li class="step ${status}" ${trusted(number === step ? 'aria-current="step"' : '')}>
          <span class="step-mark">${number < step ? icon('check') : number}</span><span>${name}</span></li>`;
      })}
    </ol>
    <div class="badge-private">${icon('shield')}<span>Private by design</span></div>
  </header>`;
}

/**
 * The confirmation modal. `spec`: {title, text, keep (the button that closes it unanswered, focused
 * first), confirm (the button that goes ahead), action (the confirm button's action)}. A notice
 * that stays until the work it tells of is done has neither button, is `lasting` (nothing dismisses
 * it) and may add a `status` line, which is updated in place.
 */
export function modal(spec) {
  const notice = !spec.keep;
  return html`<div class="modal-backdrop" data-modal-backdrop>
    <div class="modal" role="dialog" aria-modal="true" aria-labelledby="modal-title" aria-describedby="modal-text"
      ${trusted(notice ? 'tabindex="-1" data-modal-default' : '')}>
      <div class="modal-icon${notice ? ' notice' : ''}">${icon(notice ? 'info' : 'warning')}</div>
      <h2 id="modal-title">${spec.title}</h2>
      <p id="modal-text" data-ref="modal-text">${spec.text}</p>
      ${when(spec.status, html`<p class="modal-status" data-ref="modal-status">${spec.status}</p>`)}
      ${when(!notice, html`<div class="modal-actions">
        <button type="button" class="button secondary" data-action="dismiss-modal" data-modal-default>${spec.keep}</button>
        <button type="button" class="button danger" data-action="${spec.action}">${spec.confirm}</button>
      </div>`)}
    </div>
  </div>`;
}
