// The recovery run as the page shows it: the expected work, the run's reply, and the figures of
// the recovering and success screens. Pure, so the rules can be checked under Node.
import { formatBytes, formatCount, plural } from './format.js';
import { firstNumber, readList, readOptionalNumber, readOptionalText } from './read.js';

/** The files and bytes a recovery is expected to copy, before the first progress event. */
export function expectedWork(selection, summary) {
  if (selection.kind !== 'allMatching') return { files: selection.ids.length, bytes: 0 };
  return { files: Math.max(0, summary.recoverableCount - selection.excludedIds.length), bytes: summary.totalBytes };
}

/** The reply of `recover_selected` as the internal "recovery-complete". */
export function recoveryCompletion(reply, { jobId, expectedFiles, expectedBytes, destinationPath, durationMs }) {
  const recovered = readList(reply, 'recovered');
  const failures = readList(reply, 'failures');
  return {
    jobId,
    recovered: recovered.length > 0 ? recovered.length
      : readOptionalNumber(reply, 'recoveredCount') ?? expectedFiles - failures.length,
    skipped: firstNumber(reply, ['skippedCount', 'skipped']) ?? 0,
    failed: failures.length > 0 ? failures.length : firstNumber(reply, ['failedCount', 'failed']) ?? 0,
    bytesWritten: firstNumber(reply, ['totalBytes', 'bytesWritten']) ?? expectedBytes,
    destination: readOptionalText(reply, 'destinationPath') ?? destinationPath,
    durationMs,
  };
}

function clamp(percent) {
  return Math.min(100, Math.max(0, percent));
}

/** What the recovering screen shows for a progress record and the selected count. */
export function recoveringFigures(progress, selectedCount, destination) {
  const completed = progress?.completed ?? 0;
  const total = progress?.total ?? 0;
  const bytes = progress?.bytesWritten ?? 0;
  return {
    name: progress?.currentName || 'Preparing destination…',
    count: total > 0 ? `${formatCount(completed)} of ${formatCount(total)}` : `0 of ${formatCount(selectedCount)}`,
    percent: total > 0 ? clamp(Math.round((completed / total) * 100)) : 6,
    written: bytes > 0 ? `${formatBytes(bytes)} written` : 'Starting…',
    destination: `Destination: ${destination?.label ?? 'Selected folder'}`,
  };
}

/** What the success screen shows; without a summary, the selection stands in. */
export function successFigures(summary, selectedCount, selectedBytes, destination) {
  const recovered = summary ? summary.recovered : selectedCount;
  const failed = summary?.failed ?? 0;
  return {
    title: `${formatCount(recovered)} ${plural(recovered, 'file is', 'files are')} safe.`,
    sentence: `Oskavel saved the recovered copies to ${destination?.label ?? 'your chosen destination'} without modifying the original source.`,
    recovered: formatCount(recovered),
    recoveredBytes: formatBytes(summary ? summary.bytesWritten : selectedBytes),
    skipped: formatCount(summary?.skipped ?? 0),
    failed: formatCount(failed),
    failedText: failed > 0 ? 'Some files could not be copied' : 'No errors',
    place: destination?.label ?? 'Recovery destination',
    path: summary?.destination || destination?.path || '',
  };
}
