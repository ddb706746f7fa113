// The recovery run as the page shows it: the expected work, the run's reply, and the figures of
// the recovering and success screens. Pure, so the rules can be checked under Node.
import { formatBytes, formatCount, plural } from './format.js';
import { firstNumber, readList, readOptionalNumber, readOptionalText, readRecord } from './read.js';

/** The files and bytes a recovery is expected to copy, before the first progress event. */
export function expectedWork(selection, summary) {
  if (selection.kind !== 'allMatching') return { files: selection.ids.length, bytes: 0 };
  return { files: Math.max(0, summary.recoverableCount - selection.excludedIds.length), bytes: summary.totalBytes };
}

/** Why copies failed: the first failure's text and how many failures share it; none without one. */
export function readFailureReason(reply) {
  const first = readRecord(reply, 'firstFailure');
  const message = readOptionalText(first, 'message');
  if (!message) return undefined;
  return { message, count: Math.max(1, readOptionalNumber(first, 'count') ?? 1) };
}

/** The reply of `recover_selected` as the internal "recovery-complete". */
export function recoveryCompletion(reply, { jobId, expectedFiles, expectedBytes, destinationPath, durationMs }) {
  const recovered = readList(reply, 'recovered');
  const failures = readList(reply, 'failures');
  const failureReason = readFailureReason(reply);
  return {
    ...(failureReason ? { failureReason } : {}),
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

/** A run that copied nothing and had failures: it ended in failure, whatever its reply's shape. */
export function recoveryFailedWhole(summary) {
  return Boolean(summary) && summary.recovered === 0 && summary.failed > 0;
}

/** The sentence under a failure's reason: how many of the failed files it stands for. */
export function failureShare(reason, failed) {
  if (!reason || failed <= 1) return '';
  if (reason.count >= failed) return `All ${formatCount(failed)} files failed for this reason.`;
  const others = failed - reason.count;
  return `${formatCount(reason.count)} of ${formatCount(failed)} files failed for this reason; ${formatCount(others)} for ${plural(others, 'another reason', 'other reasons')}.`;
}

/** What the failure screen of a run that copied nothing shows. */
export function failureFigures(summary, destination) {
  const failed = summary.failed;
  const reason = summary.failureReason;
  return {
    title: 'No files could be recovered.',
    sentence: `Oskavel couldn’t save the ${formatCount(failed)} selected ${plural(failed, 'file', 'files')} to ${destination?.label ?? 'the chosen destination'}. The original source was not changed.`,
    reason: reason?.message ?? 'The copies could not be written to the destination.',
    share: failureShare(reason, failed),
    path: summary.destination || destination?.path || '',
  };
}

/** The warning of a run where some copies failed: how many, and why. */
export function partialFailure(summary) {
  const failed = summary?.failed ?? 0;
  if (failed === 0) return null;
  return {
    title: `${formatCount(failed)} ${plural(failed, 'file', 'files')} couldn’t be copied`,
    text: summary.failureReason?.message ?? 'Some files could not be copied',
    share: failureShare(summary.failureReason, failed),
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
