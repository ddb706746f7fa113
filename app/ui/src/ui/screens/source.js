// The source screen: connected disks and their volumes, the other ways to start, the chosen
// source with its scan options, notes and start button, and (in the app) the job history.
import { imageFirstFoldersNote } from '../../lib/destinations.js';
import { formatBytes } from '../../lib/format.js';
import {
  availabilityView, groupDevices, isDeviceSelectable, isVolumeChoosable,
  scanOptions, sourceCapabilities, sourceNotes, sourcePhysicalId, startAllowed, startButtonLabel,
  startHint,
} from '../../lib/sources.js';
import { html, trusted, when } from '../html.js';
import { icon } from '../icons.js';
import { historySection } from './history.js';

function deviceFacts(device) {
  const facts = [];
  if (device.capacityBytes) facts.push(formatBytes(device.capacityBytes));
  if (device.connection) facts.push(device.connection);
  if (device.solidState === true) facts.push('SSD');
  if (device.readOnly) facts.push('Read-only media');
  if (device.containsEncryptedVolume) facts.push('Encrypted volume');
  if (!device.encryptionInventoryComplete) facts.push('Encryption status unknown');
  return facts.join(' · ');
}

function volumeFacts(volume) {
  let text = volume.filesystem || 'Unknown format';
  if (volume.encrypted === true) text += ' · Encrypted/unlocked';
  if (volume.capacityBytes) text += ` · ${formatBytes(volume.capacityBytes)}`;
  if (volume.mountPoint) text += ` · ${volume.mountPoint}`;
  return text;
}

function deviceCard(device, state) {
  const source = state.source;
  const view = availabilityView(device);
  const selectable = isDeviceSelectable(device);
  const chosenToken = source?.physicalDevice?.selectionToken;
  const selected = Boolean(source) && sourcePhysicalId(source) === device.id
    && (!chosenToken || chosenToken === device.selectionToken);
  return html`<article class="device-card tone-${view.tone}${selected ? ' selected' : ''}">
    <div class="device-row">
      <span class="device-icon">${icon('hardDrive')}</span>
      <div class="device-text">
        <h5>${device.label}${when(view.tone !== 'ready', html` <span class="badge tone-${view.tone}">${view.label}</span>`)}</h5>
        <p class="facts">${deviceFacts(device)}</p>
        ${when(view.detail, html`<p class="detail">${view.detail}</p>`)}
      </div>
      <button type="button" class="button ${selected ? 'primary' : 'secondary'} small" data-action="select-physical-device"
        data-device-id="${device.id}" ${disabled(!selectable)} ${pressed(selected)}>${selectable ? 'Select disk' : 'Unavailable'}</button>
    </div>
    ${when(device.volumes.length > 0, html`<div class="volumes">
      <p class="volumes-title">${device.volumes.length === 1 ? 'Mounted volume' : 'Mounted volumes'}</p>
      ${device.volumes.map((volume) => {
        const chosen = source?.kind === 'logical_volume' && source.volume?.id === volume.id
          && source.volume?.selectionToken === volume.selectionToken;
        const choosable = isVolumeChoosable(volume);
        return html`<button type="button" class="volume-button${chosen ? ' selected' : ''}" data-action="select-logical-volume"
          data-device-id="${device.id}" data-volume-id="${volume.id}" ${disabled(!choosable)} ${pressed(chosen)}>
          <span class="volume-name">${icon('disk')}<strong>${volume.label}</strong></span>
          <span class="volume-facts">${volumeFacts(volume)}</span>
          <span class="volume-action">${choosable ? 'Choose volume' : 'Not mounted'}</span>
        </button>`;
      })}
    </div>`)}
  </article>`;
}

function disabled(flag) {
  return flag ? html`disabled` : '';
}

function pressed(flag) {
  return flag ? html`aria-pressed="true"` : html`aria-pressed="false"`;
}

function inventory(state) {
  const status = state.sourceInventoryStatus;
  const busy = status === 'loading' || status === 'refreshing';
  const devices = state.physicalDevices;
  let body = '';
  if (busy && devices.length === 0) {
    body = html`<p class="inventory-empty">Checking connected disks and volumes…</p>`;
  } else if (status === 'empty') {
    body = html`<div class="inventory-empty"><strong>No supported storage devices were found</strong>
      <p>Connect the disk or memory card, then refresh. You can also open a disk image.</p></div>`;
  } else {
    body = groupDevices(devices).map((group) => html`<section class="device-group">
      <h4>${group.title} <span class="count">${group.devices.length}</span></h4>
      ${group.devices.map((device) => deviceCard(device, state))}
    </section>`);
  }
  return html`<div class="inventory">
    <div class="section-head">
      <div><h3>Your drives</h3><p class="muted">Pick the device that held your missing files.</p></div>
      <button type="button" class="button secondary small" data-action="refresh-devices" ${disabled(busy)}>
        ${icon('refresh')}<span>${busy ? 'Refreshing…' : 'Refresh'}</span></button>
    </div>
    ${when(status === 'error', alert('danger', 'Connected storage could not be listed',
      state.sourceInventoryError?.message || 'Refresh the list or use a disk image instead.'))}
    ${when(state.source && state.sourceStale, state.sourceReplaced
      ? alert('warning', 'The connected device is not the one you selected', 'A different attachment now uses the same system identifier. Select it again explicitly before scanning.')
      : alert('warning', 'The selected device is no longer available', 'Reconnect it and refresh. Oskavel will not switch to a different disk automatically.'))}
    ${body}
  </div>`;
}

export function alert(tone, title, text, extra = '') {
  return html`<div class="alert ${tone}" role="${tone === 'danger' ? 'alert' : 'status'}">
    ${icon(tone === 'danger' || tone === 'warning' ? 'warning' : 'info')}
    <div><strong>${title}</strong>${when(text, html`<p>${text}</p>`)}${extra}</div>
  </div>`;
}

/** The refusal of a folder chosen on the screen shown, kept beside the choice until another is made. */
export function folderRefusalAlert(state) {
  const refusal = state.folderRefusal;
  if (!refusal || refusal.screen !== state.screen) return '';
  return html`<div data-folder-refusal>${alert('warning', refusal.title, refusal.text,
    when(refusal.path, html`<p class="muted path">${refusal.path}</p>`))}</div>`;
}

function otherWays(state) {
  const choosing = state.busyAction === 'choose-folder' || state.busyAction === 'choose-image';
  const kind = state.source?.kind;
  const option = (action, iconName, title, text, label, chosen) => html`<div class="option-card${chosen ? ' selected' : ''}">
    <span class="option-icon">${icon(iconName)}</span>
    <div><strong>${title}</strong><p class="muted">${text}</p></div>
    <button type="button" class="button secondary small" data-action="${action}" ${disabled(choosing)}>${state.busyAction === action ? 'Opening…' : label}</button>
  </div>`;
  return html`<div class="other-ways">
    <h3>Or start another way</h3>
    <div class="option-grid">
      ${option('choose-folder', 'folder', 'Choose a specific folder', 'Pick a folder you remember and we’ll locate the right drive.', 'Choose folder', kind === 'folder')}
      ${option('choose-image', 'disk', 'Open a disk image', 'Recover from a saved copy of a drive.', 'Open', kind === 'disk_image')}
    </div>
  </div>`;
}

function noteMarkup(note, marker = '') {
  return html`<div class="note" ${trusted(marker)}>${icon('info')}<div>${when(note.title, html`<strong>${note.title}</strong>`)}<p>${note.text}</p></div></div>`;
}

function sourceIcon(kind) {
  return { folder: 'folder', logical_volume: 'disk', physical_device: 'hardDrive', disk_image: 'archive' }[kind] ?? 'disk';
}

function chosenSource(state) {
  const { source, scanKind } = state;
  const caps = sourceCapabilities(source);
  const device = source.physicalDevice;
  const volume = source.volume;
  const path = source.kind === 'physical_device' ? 'Physical disk · no mounted path required' : source.path || 'Selected source';
  const busy = state.busyAction === 'start-scan';
  const allowed = startAllowed(state);
  const options = scanOptions(source);
  // The two folders an image-first scan asks for, said before the first dialog opens.
  const imageFirst = caps.live && scanKind === 'deep' && caps.deepAllowed && !caps.systemSource;
  return html`<div class="chosen">
    <div class="chosen-line">
      <span class="chosen-icon">${icon(sourceIcon(source.kind))}</span>
      <div class="chosen-text"><strong>${source.label}</strong><span class="muted">${path}</span></div>
      <span class="chosen-size">${formatBytes(source.sizeBytes)}</span>
      <button type="button" class="icon-button" data-action="clear-source" aria-label="Remove selected source" title="Remove selected source">${icon('close')}</button>
    </div>
    ${when(caps.live && caps.systemSource, alert('warning', 'This computer is using the drive you selected',
      'Open apps can overwrite deleted data. For the best chance, stop using this computer and scan the drive from another machine.',
      [
        when(scanKind === 'filesystem', html`<label class="check"><input type="checkbox" name="system-volume-risk" ${state.acknowledgeSystemVolumeRisk ? html`checked` : ''}>
          <span>I understand that continuing on a running system may reduce what can be recovered.</span></label>`),
        when(scanKind === 'deep', html`<p>Image-first deep recovery of this startup disk is disabled while the computer is running. Attach it to another computer instead.</p>`),
      ]))}
    ${when(source.kind === 'physical_device' && scanKind === 'deep' && caps.consentNeeded, alert('warning', 'Oskavel can’t confirm whether this disk is encrypted',
      'A full deep scan may take a long time and may not find readable files if the disk is encrypted.',
      html`<label class="check"><input type="checkbox" name="unknown-encryption-carve-risk" ${state.acknowledgeUnknownEncryptionWholeMediaCarve ? html`checked` : ''}>
        <span>I understand and want to try a full deep scan.</span></label>`))}
    ${when(volume?.failingMedia || device?.failingMedia, alert('warning', 'This disk reports a failure risk',
      'Oskavel will make a fault-tolerant resumable image on another physical drive before it starts recovery. If the disk clicks, repeatedly disconnects, or is physically damaged, stop and contact a professional recovery service.'))}
    <fieldset class="scan-options">
      <legend><h3>Choose a scan</h3></legend>
      ${options.map((option) => html`<label class="scan-option${scanKind === option.value ? ' selected' : ''}${option.disabled ? ' disabled' : ''}">
        <input type="radio" name="scan-kind" value="${option.value}" ${scanKind === option.value ? html`checked` : ''} ${disabled(option.disabled)}>
        <span class="option-body"><strong>${option.title}${when(option.recommended, html` <span class="badge tone-ready">Recommended</span>`)}</strong>
        <span class="muted">${option.text}</span></span>
      </label>`)}
    </fieldset>
    ${sourceNotes(state).map(noteMarkup)}
    ${imageFirst ? noteMarkup(imageFirstFoldersNote(source), 'data-folders-note') : ''}
    ${folderRefusalAlert(state)}
    <div class="start-row">
      <button type="button" class="button primary large" data-action="start-scan" ${disabled(!allowed || busy)}>${startButtonLabel(scanKind, busy)}${icon('arrowRight')}</button>
      <p class="muted">${startHint(state)}</p>
    </div>
  </div>`;
}

function sideNotes(state) {
  const system = state.source ? sourceCapabilities(state.source).systemSource : false;
  return html`<aside class="side">
    <div class="side-card">
      <p class="eyebrow">Protect your best chance</p>
      <strong>${system ? 'Use another computer if you can' : 'Don’t save anything new to the source'}</strong>
      <p class="muted">${system ? 'Active apps can overwrite deleted data. An offline scan is safest.' : 'New files can overwrite the data you’re trying to recover. Oskavel saves results somewhere else.'}</p>
    </div>
    <div class="side-card">
      <p class="eyebrow">Using an SSD?</p>
      <strong>Start as soon as possible</strong>
      <p class="muted">SSDs can clear deleted data automatically. Once it’s gone, no recovery app can restore it.</p>
    </div>
  </aside>`;
}

export function sourceScreen(state, mode) {
  return html`<section class="screen source-screen">
    <div class="source-layout">
      <div class="source-main">
        <header class="hero">
          <div>
            <p class="eyebrow">File recovery without the guesswork</p>
            <h1 data-screen-title tabindex="-1">Let’s bring your files back.</h1>
            <p class="lead">Where did you last see them? Start with a drive, folder, or saved disk image.</p>
          </div>
          <img class="hero-mark" src="/oskavel-mark.svg" width="72" height="72" alt="">
        </header>
        <section class="panel">
          <p class="eyebrow">Step one</p>
          <h2>Choose where to start</h2>
          <p class="muted">Select a connected drive below, or use one of the other options.</p>
          ${inventory(state)}
          ${otherWays(state)}
          ${state.source ? chosenSource(state) : ''}
        </section>
        ${when(mode === 'native', historySection(state))}
      </div>
      ${sideNotes(state)}
    </div>
  </section>`;
}

