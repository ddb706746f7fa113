// Reading scan progress, completions and job history from native records, and the wording of
// the scan screen.
import { clampPercent } from './format.js';
import {
  firstNumber, firstText, isRecord, readFlag, readNumber, readOptionalNumber, readOptionalText,
  readText, readTextList,
} from './read.js';
import { sourceWord } from './sources.js';

const SECTOR_WORDS = /reading\s+sector/i;
const SECTOR_COUNTS = /(\d+)\s*\/\s*(\d+)/;

function sectorPercent(path) {
  if (!path || !SECTOR_WORDS.test(path)) return undefined;
  const match = SECTOR_COUNTS.exec(path);
  if (!match) return undefined;
  const done = Number(match[1]);
  const total = Number(match[2]);
  return total > 0 ? (done / total) * 100 : undefined;
}

/** "filesystem", "signatures" or "validation" from the native phase text and the percent. */
export function progressPhase(phaseText, percent) {
  const text = typeof phaseText === 'string' ? phaseText.toLowerCase() : '';
  const has = (...words) => words.some((word) => text.includes(word));
  if (has('administrator approval', 'validating the source', 'preparing', 'source image', 'acquisition', 'starting')) return 'filesystem';
  if (has('signature', 'carv')) return 'signatures';
  if (has('indexing', 'verifying', 'finalizing', 'complete')) return 'validation';
  if (percent < 30) return 'filesystem';
  return percent < 85 ? 'signatures' : 'validation';
}

// The phases of a deep scan's carving of its image by PhotoRec, as the native side names them.
const CARVING_PHASES = ['Starting PhotoRec', 'Recovering by file signature', 'Deep scan complete', 'Deep scan stopped'];

/**
 * The step of a deep scan that a native phase text belongs to: "carving" once PhotoRec works on
 * the image, "approval" while the administrator is asked; null otherwise.
 */
export function scanStage(phaseText) {
  if (CARVING_PHASES.includes(phaseText)) return 'carving';
  return typeof phaseText === 'string' && /administrator approval/i.test(phaseText) ? 'approval' : null;
}

/** What a job says while the administrator prompt is up: a deep scan, an analysis or an undelete. */
export const APPROVAL_WAIT = {
  title: 'Waiting for administrator approval',
  detail: 'Approve Oskavel in the system’s administrator prompt to continue. Nothing is read from the source until then.',
};

/** Time left from the share done so far; none before a second has passed or at the ends. */
export function estimateRemaining(elapsedMs, percent) {
  if (!(percent > 0) || percent >= 100 || !(elapsedMs >= 1000)) return undefined;
  return (elapsedMs * (100 - percent)) / percent;
}

/** A native "scan-progress" payload as the scan screen shows it. */
export function readScanProgress(payload, now, startedAt) {
  const progress = isRecord(payload?.progress) ? payload.progress : payload;
  const currentPath = firstText(progress, ['currentPath', 'message']);
  const bytesScanned = firstNumber(progress, ['processedBytes', 'bytesExamined']) ?? 0;
  const totalBytes = readNumber(progress, 'totalBytes');
  const reported = clampPercent(firstNumber(progress, ['fraction', 'percent']) ?? 0);
  let percent;
  if (totalBytes > 0) percent = (bytesScanned / totalBytes) * 100;
  else percent = sectorPercent(currentPath) ?? reported;
  percent = clampPercent(percent);
  const elapsedMs = readOptionalNumber(progress, 'elapsedMs') ?? Math.max(0, now - (startedAt ?? now));
  // An engine's estimate of nothing left while work remains is no estimate: the page's own is shown.
  const reportedRemaining = firstNumber(progress, ['estimatedRemainingMs', 'remainingMs']);
  const remainingMs = reportedRemaining > 0 ? reportedRemaining : estimateRemaining(elapsedMs, percent);
  const phaseText = readText(progress, 'phase');
  const stage = scanStage(phaseText);
  return {
    scanId: readText(payload, 'jobId'),
    phase: progressPhase(phaseText, percent),
    stage,
    awaitingApproval: stage === 'approval',
    percent,
    bytesScanned,
    totalBytes,
    found: readNumber(progress, 'discoveredItems'),
    elapsedMs,
    remainingMs,
    entriesScanned: readNumber(progress, 'scannedEntries'),
    currentPath,
  };
}

/** The internal "scan-complete" record from a job summary and the event's warnings. */
export function readScanCompletion(jobId, summary, warnings, now) {
  const status = readText(summary, 'status').toLowerCase();
  const createdAt = readOptionalNumber(summary, 'createdAtMs') ?? now;
  const finishedAt = readOptionalNumber(summary, 'finishedAtMs') ?? now;
  return {
    scanId: jobId,
    canceled: status === 'cancelled' || status === 'canceled',
    resultCount: readNumber(summary, 'itemCount'),
    bytesScanned: readNumber(summary, 'bytesExamined'),
    durationMs: Math.max(0, finishedAt - createdAt),
    warnings,
    partial: warnings.length > 0 || status === 'failed',
    stopReason: readOptionalText(summary, 'stopReason'),
    workingOutputPath: readOptionalText(summary, 'workingOutputPath'),
    // Whether the history offers to resume the job.
    resumable: readFlag(summary, 'acquisitionResumeAvailable'),
  };
}

export function completionWarnings(payload) {
  return readTextList(payload, 'warnings');
}

const JOB_STATUSES = ['queued', 'scanning', 'indexing', 'ready', 'recovering', 'completed', 'cancelled', 'failed'];

export const JOB_STATUS_LABELS = {
  queued: 'Queued',
  scanning: 'Scanning',
  indexing: 'Indexing',
  ready: 'Ready to review',
  recovering: 'Recovering',
  completed: 'Completed',
  cancelled: 'Cancelled',
  failed: 'Interrupted or failed',
};

/**
 * A job summary of the history list, or null when it has no id or an unknown status. A disk's
 * analysis kept by an earlier version under the disk's internal identifier, whose node was not
 * learnt since, has no source name to show.
 */
export function readHistoryEntry(raw) {
  const id = readText(raw, 'id');
  const status = readText(raw, 'status').toLowerCase();
  if (!id || !JOB_STATUSES.includes(status)) return null;
  const sourceKind = readText(raw, 'sourceKind');
  const sourcePath = readText(raw, 'sourcePath');
  return {
    id,
    sourcePath: sourceKind === 'filesystem-device' && !sourcePath.startsWith('/') ? '' : sourcePath,
    sourceKind,
    status,
    createdAtMs: readNumber(raw, 'createdAtMs'),
    updatedAtMs: readNumber(raw, 'updatedAtMs'),
    finishedAtMs: readOptionalNumber(raw, 'finishedAtMs'),
    itemCount: readNumber(raw, 'itemCount'),
    recoverableCount: readNumber(raw, 'recoverableCount'),
    totalBytes: readNumber(raw, 'totalBytes'),
    errorMessage: readOptionalText(raw, 'errorMessage'),
    stopReason: readOptionalText(raw, 'stopReason'),
    workingOutputPath: readOptionalText(raw, 'workingOutputPath'),
    finalOutputPath: readOptionalText(raw, 'finalOutputPath'),
    acquisitionStatus: readOptionalText(raw, 'acquisitionStatus'),
    acquisitionRecoveredBytes: readOptionalNumber(raw, 'acquisitionRecoveredBytes'),
    acquisitionUnreadableBytes: readOptionalNumber(raw, 'acquisitionUnreadableBytes'),
    acquisitionPendingBytes: readOptionalNumber(raw, 'acquisitionPendingBytes'),
    acquisitionResumeAvailable: readFlag(raw, 'acquisitionResumeAvailable'),
  };
}

export function readHistory(reply) {
  return (Array.isArray(reply) ? reply : []).map(readHistoryEntry).filter(Boolean);
}

/** Bytes already safe in a paused acquisition, and the source's whole size. */
export function checkpointedBytes(entry) {
  const done = (entry.acquisitionRecoveredBytes ?? 0) + (entry.acquisitionUnreadableBytes ?? 0);
  return { done, total: done + (entry.acquisitionPendingBytes ?? 0) };
}

/** The progress a resumed acquisition starts from: the copy is the first half of the bar. */
export function resumedProgress(entry) {
  const { done, total } = checkpointedBytes(entry);
  return {
    scanId: entry.id,
    phase: 'filesystem',
    percent: total > 0 ? Math.min(50, Math.floor((done * 50) / total)) : 0,
    bytesScanned: done,
    totalBytes: total * 2,
    found: 0,
    elapsedMs: 0,
    entriesScanned: 0,
    currentPath: 'Verifying the reconnected source and acquisition checkpoint…',
  };
}

/**
 * What the last undelete from a lost-partition analysis restored, kept on the analysis's entry,
 * which has no found files of its own; null for any other entry or before an undelete.
 */
export function restoredFiles(entry) {
  if (!entry.sourceKind.startsWith('filesystem') || !entry.finalOutputPath) return null;
  return { count: entry.recoverableCount, folder: entry.finalOutputPath };
}

export function canReopen(entry) {
  return entry.itemCount > 0 && ['folder', 'device', 'disk_image'].includes(entry.sourceKind);
}

/** Title and detail of the scan screen for a phase. */
export function scanHeadline(phase, scanKind, source, systemSource) {
  const word = sourceWord(source);
  if (phase === 'filesystem') {
    if (scanKind === 'filesystem') {
      return {
        title: 'Looking for lost folders',
        detail: systemSource
          ? 'Oskavel is checking deleted records; other apps may still change this disk'
          : `Looking for deleted records without changing the ${word}`,
      };
    }
    if (scanKind === 'deep') {
      let title = 'Preparing the disk-image scan';
      if (source?.kind === 'physical_device') title = 'Preparing the full-disk scan';
      else if (source?.kind === 'folder' || source?.kind === 'logical_volume') title = 'Preparing the drive scan';
      return {
        title,
        detail: systemSource
          ? 'Oskavel is opening this disk read-only; other apps may still write to it'
          : `Opening the ${word} read-only and preparing a separate folder for recovered data`,
      };
    }
    return { title: 'Reading accessible folders', detail: 'Cataloging files the operating system can still read' };
  }
  if (phase === 'signatures') return { title: 'Searching for recognizable files', detail: 'Reading file structures without changing the source' };
  if (phase === 'validation') return { title: 'Verifying what can be recovered', detail: 'Checking previews, metadata, and file completeness' };
  return { title: 'Scan complete', detail: 'Preparing the recovery review' };
}

const PHASE_ORDER = ['filesystem', 'signatures', 'validation'];

/** The three phase rows of the scan screen, each with its mark. */
export function scanPhases(scanKind, source, phase, percent) {
  let names;
  if (scanKind === 'deep') {
    names = [source?.kind === 'disk_image' ? 'Image setup' : 'Source image', 'File structures', 'Verification'];
  } else if (scanKind === 'filesystem') {
    names = ['Partition table', 'Lost partition search', 'Virtual layout'];
  } else {
    names = ['Readable files', 'File structures', 'Verification'];
  }
  const current = PHASE_ORDER.indexOf(phase);
  return names.map((name, index) => {
    let state = 'waiting';
    if (index < current || percent >= 100) state = 'complete';
    else if (index === current) state = 'active';
    return { name, number: index + 1, state };
  });
}

export function scanEyebrow(scanKind) {
  if (scanKind === 'deep') return 'Deep scan';
  return scanKind === 'filesystem' ? 'Lost folder scan' : 'Existing-file review';
}

/** The live-region sentence, in steps of ten percent so screen readers are not flooded. */
export function scanAnnouncement(percent, found, formatCount) {
  const step = Math.floor(Math.min(100, Math.max(0, percent)) / 10) * 10;
  return `Scan is ${step}% complete. ${formatCount(found)} file candidates found.`;
}

// Lines the deep scan passes on from the recovery engine's own log and screen, labelled by where
// they were read. They are kept for whoever wants them, never shown as the scan's outcome.
const ENGINE_LINE = /^(PhotoRec|stdout|stderr): /;

/** A finished scan's warnings: the product's own sentences, and the engine's captured lines. */
export function splitWarnings(warnings) {
  return {
    notes: warnings.filter((line) => !ENGINE_LINE.test(line)),
    engineLines: warnings.filter((line) => ENGINE_LINE.test(line)),
  };
}

/** The eyebrow over a finished scan's results. */
export function scanOutcomeEyebrow(state) {
  if (state.scanStopReason) return 'Scan stopped early';
  return state.scanCanceled || state.scanInterrupted ? 'Scan stopped' : 'Scan complete';
}

/**
 * The alert over a finished scan's results, or null: a stop or an interruption says so, and a
 * scan that ended early on its own makes its reason the title, with where its files are kept.
 */
export function scanOutcomeAlert(state) {
  const { notes, engineLines } = splitWarnings(state.scanWarnings);
  const said = notes.join(' · ');
  const listed = 'Only the files found before it stopped are listed.';
  const notResumable = state.scanKind === 'deep' ? ' The file search can’t be continued; a new deep scan searches the whole source again.' : '';
  if (state.scanStopReason) {
    const kept = state.scanKeptIn ? `The files found before it stopped are kept in “${state.scanKeptIn}”.` : listed;
    // The native note that says the same in one sentence is not repeated.
    const others = notes.filter((note) => !note.startsWith(state.scanStopReason));
    return { title: state.scanStopReason, text: [`${kept}${notResumable}`, ...others].join(' · '), engineLines };
  }
  if (state.scanCanceled) {
    return { title: 'This scan was stopped before it finished', text: said || `${listed}${notResumable}`, engineLines };
  }
  if (state.scanInterrupted) {
    return { title: 'This scan didn’t finish', text: said || `${listed}${notResumable}`, engineLines };
  }
  if (!state.scanPartial && state.scanWarnings.length === 0) return null;
  let text = said;
  if (!text) text = engineLines.length ? 'The recovery engine reported problems while it searched. Review confidence before recovery.' : 'Some areas could not be read. Review confidence before recovery.';
  return {
    title: state.scanPartial ? 'This scan completed with limited results' : 'The scan reported a warning',
    text,
    engineLines,
  };
}
