import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  progressPhase, readHistory, readScanCompletion, readScanProgress, resumedProgress, scanHeadline, scanOutcomeAlert,
  scanPhases, scanStage,
} from '../../../app/ui/src/lib/progress.js';

const NOW = 1_000_000;

test('scan progress payloads', () => {
  const cases = [
    ['the native shape',
      { jobId: 'scan-1', progress: { phase: 'Walking folders', scannedEntries: 300, discoveredItems: 12, currentPath: '/a', fraction: null, processedBytes: 500, totalBytes: 1000, estimatedRemainingMs: 4000 } },
      { scanId: 'scan-1', percent: 50, bytesScanned: 500, totalBytes: 1000, found: 12, entriesScanned: 300, currentPath: '/a', remainingMs: 4000, phase: 'signatures' }],
    ['no progress member: read from the top level',
      { jobId: 'scan-2', phase: 'Carving', fraction: 40, discoveredItems: 3 },
      { scanId: 'scan-2', percent: 40, found: 3, phase: 'signatures' }],
    ['sectors in the current path when no total is known',
      { jobId: 'j', progress: { currentPath: 'Reading   SECTOR 500 / 1000', fraction: 10, totalBytes: 0 } },
      { percent: 50 }],
    ['neither total nor sectors: the fraction',
      { jobId: 'j', progress: { currentPath: 'sector 5', fraction: 33 } },
      { percent: 33 }],
    ['"percent" when there is no fraction',
      { jobId: 'j', progress: { percent: 12.5 } },
      { percent: 12.5 }],
    ['snake_case keys',
      { job_id: 'j9', progress: { processed_bytes: 10, total_bytes: 40, current_path: '/b', estimated_remaining_ms: 7 } },
      { scanId: 'j9', percent: 25, bytesScanned: 10, currentPath: '/b', remainingMs: 7 }],
    ['numbers sent as text take their defaults',
      { jobId: 'j', progress: { processedBytes: '10', totalBytes: '40', fraction: '50', discoveredItems: '3' } },
      { percent: 0, bytesScanned: 0, totalBytes: 0, found: 0 }],
    ['the wait for administrator approval',
      { jobId: 'j', progress: { phase: 'Waiting for administrator approval', currentPath: 'Administrator access is limited to read-only source imaging', fraction: 0 } },
      { awaitingApproval: true, phase: 'filesystem', currentPath: 'Administrator access is limited to read-only source imaging' }],
    ['an empty path is absent; the message stands in',
      { jobId: 'j', progress: { currentPath: '', message: 'Waiting for administrator approval' } },
      { currentPath: 'Waiting for administrator approval' }],
    ['out of range is clamped',
      { jobId: 'j', progress: { processedBytes: 50, totalBytes: 10 } },
      { percent: 100 }],
    ['elapsed time from the recorded start; estimated remaining time',
      { jobId: 'j', progress: { fraction: 10 } },
      { elapsedMs: 60_000, remainingMs: 540_000 }],
    ['under a second of elapsed time: no estimate',
      { jobId: 'j', progress: { fraction: 10, elapsedMs: 999 } },
      { elapsedMs: 999, remainingMs: undefined }],
    ['an engine that says nothing is left while work remains is not believed',
      { jobId: 'j', progress: { fraction: 96, estimatedRemainingMs: 0 } },
      { remainingMs: 2500 }],
  ];
  for (const [name, payload, expected] of cases) {
    const read = readScanProgress(payload, NOW, NOW - 60_000);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(read[key], value, `${name}: ${key}`);
  }
  assert.deepEqual(readScanProgress(null, NOW, NOW), {
    scanId: '', phase: 'filesystem', stage: null, awaitingApproval: false, percent: 0, bytesScanned: 0, totalBytes: 0,
    found: 0, elapsedMs: 0, remainingMs: undefined, entriesScanned: 0, currentPath: undefined,
  });
});

test('the step of a deep scan by its native phase text: only PhotoRec’s phases are its carving', () => {
  const cases = [
    ['Starting PhotoRec', 'carving'],
    ['Recovering by file signature', 'carving'],
    ['Deep scan complete', 'carving'],
    ['Deep scan stopped', 'carving'],
    ['Waiting for administrator approval', 'approval'],
    // The image being made, in this process or by the administrator's side, up to its last step.
    ['Creating a safe, resumable source image', null],
    ['Creating a safe source image', null],
    ['Validating the source volume', null],
    ['Reconnecting the source volume', null],
    ['Finalizing recovery', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, expected] of cases) assert.equal(scanStage(text), expected, String(text));
});

test('phases from the native phase text, else from the percent', () => {
  const cases = [
    ['Waiting for administrator approval', 95, 'filesystem'],
    ['Copying the source image', 70, 'filesystem'],
    ['Starting', 99, 'filesystem'],
    ['Signature search', 10, 'signatures'],
    ['PhotoRec carving pass 2', 5, 'signatures'],
    ['Deep scan complete', 0, 'validation'],
    ['Indexing results', 10, 'validation'],
    ['', 29.9, 'filesystem'],
    ['Walking', 30, 'signatures'],
    ['Walking', 84.9, 'signatures'],
    [undefined, 85, 'validation'],
  ];
  for (const [text, percent, expected] of cases) assert.equal(progressPhase(text, percent), expected, `${text} @${percent}`);
});

test('completions from a job summary', () => {
  const summary = { status: 'CANCELLED', itemCount: 7, bytesExamined: 900, createdAtMs: 1000, finishedAtMs: 4000 };
  assert.deepEqual(readScanCompletion('scan-1', summary, [], NOW), {
    scanId: 'scan-1', canceled: true, resultCount: 7, bytesScanned: 900, durationMs: 3000, warnings: [], partial: false,
    stopReason: undefined, workingOutputPath: undefined, resumable: false,
  });
  assert.equal(readScanCompletion('s', { status: 'cancelled', acquisitionResumeAvailable: true }, [], NOW).resumable, true);
  const failed = readScanCompletion('scan-2', { status: 'failed', created_at_ms: NOW - 10 }, [], NOW);
  assert.equal(failed.partial, true);
  assert.equal(failed.durationMs, 10, 'a missing finish time is now');
  assert.equal(readScanCompletion('s', { status: 'ready' }, ['Skipped 2 folders'], NOW).partial, true);
  assert.equal(readScanCompletion('s', { status: 'ready', createdAtMs: NOW + 50, finishedAtMs: NOW }, [], NOW).durationMs, 0);
});

test('history entries', () => {
  const entries = readHistory([
    { id: 'scan-1', sourcePath: '/Volumes/CARD', sourceKind: 'folder', status: 'Ready', updatedAtMs: 5, itemCount: 3, errorMessage: '' },
    { id: '', status: 'ready' },
    { id: 'scan-2', status: 'archived' },
    { id: 'scan-3', status: 'failed', acquisition_status: 'paused', acquisitionResumeAvailable: 'true', acquisitionPendingBytes: 10 },
    { id: 'scan-4', status: 'cancelled', acquisitionResumeAvailable: true },
  ]);
  assert.deepEqual(entries.map((entry) => [entry.id, entry.status]), [['scan-1', 'ready'], ['scan-3', 'failed'], ['scan-4', 'cancelled']]);
  assert.equal(entries[0].errorMessage, undefined);
  assert.equal(entries[1].acquisitionStatus, 'paused');
  assert.equal(entries[1].acquisitionResumeAvailable, false, 'only the JSON value true offers a resume');
  assert.equal(entries[2].acquisitionResumeAvailable, true);
  assert.deepEqual(readHistory({ jobs: [] }), []);
});

test('a disk’s analysis is named by its node; one kept under an internal identifier has no name', () => {
  const named = (sourceKind, sourcePath) => readHistory([{ id: 'j', status: 'ready', sourceKind, sourcePath }])[0].sourcePath;
  assert.equal(named('filesystem-device', '/dev/loop7'), '/dev/loop7');
  assert.equal(named('filesystem-device', 'macos:device:0123456789abcdef0123456789abcdef'), '');
  assert.equal(named('device', 'Samsung T7'), 'Samsung T7', 'a deep scan keeps its label');
  assert.equal(named('filesystem', '/Volumes/Images/card.img'), '/Volumes/Images/card.img');
});

test('a resumed acquisition starts from its checkpoint', () => {
  const GB = 1e9;
  const cases = [
    [{ acquisitionRecoveredBytes: 25 * GB, acquisitionUnreadableBytes: 5 * GB, acquisitionPendingBytes: 70 * GB }, 15, 30 * GB, 200 * GB],
    [{ acquisitionRecoveredBytes: 10, acquisitionPendingBytes: 0 }, 50, 10, 20],
    [{}, 0, 0, 0],
  ];
  for (const [entry, percent, bytesScanned, totalBytes] of cases) {
    const progress = resumedProgress({ id: 'scan-9', ...entry });
    assert.deepEqual([progress.percent, progress.bytesScanned, progress.totalBytes], [percent, bytesScanned, totalBytes]);
    assert.equal(progress.currentPath, 'Verifying the reconnected source and acquisition checkpoint…');
  }
});

test('scan screen wording and phase marks', () => {
  const disk = { kind: 'physical_device' };
  const volume = { kind: 'logical_volume' };
  assert.equal(scanHeadline('filesystem', 'deep', disk, false).title, 'Preparing the full-disk scan');
  assert.equal(scanHeadline('filesystem', 'deep', volume, false).detail, 'Opening the drive read-only and preparing a separate folder for recovered data');
  assert.equal(scanHeadline('filesystem', 'deep', null, false).title, 'Preparing the disk-image scan');
  assert.equal(scanHeadline('filesystem', 'filesystem', volume, true).detail, 'Oskavel is checking deleted records; other apps may still change this disk');
  assert.equal(scanHeadline('filesystem', 'quick', volume, false).title, 'Reading accessible folders');
  assert.equal(scanHeadline('validation', 'quick', volume, false).title, 'Verifying what can be recovered');
  const marks = (kind, source, phase, percent) => scanPhases(kind, source, phase, percent).map((p) => `${p.name}:${p.state}`);
  assert.deepEqual(marks('deep', { kind: 'disk_image' }, 'signatures', 40), ['Image setup:complete', 'File structures:active', 'Verification:waiting']);
  assert.deepEqual(marks('deep', volume, 'filesystem', 3), ['Source image:active', 'File structures:waiting', 'Verification:waiting']);
  assert.deepEqual(marks('filesystem', disk, 'filesystem', 100), ['Partition table:complete', 'Lost partition search:complete', 'Virtual layout:complete']);
});

test('the alert over a finished scan: a stop says so, and engine text never stands in for the reason', () => {
  const state = (overrides) => ({ scanKind: 'deep', scanWarnings: [], scanCanceled: false, scanInterrupted: false, scanPartial: false, ...overrides });
  const listed = 'Only the files found before it stopped are listed.';
  const search = ' The file search can’t be continued; a new deep scan searches the whole source again.';
  const full = 'The deep scan stopped early: the recovery destination is full.';
  const engine = ['stdout: PhotoRec 7.1, Data Recovery Utility', 'stdout: Keys: Q to quit'];
  const cases = [
    ['a clean scan', {}, null],
    ['stopped by the user or by closing the application', { scanCanceled: true, scanPartial: true },
      { title: 'This scan was stopped before it finished', text: `${listed}${search}`, engineLines: [] }],
    ['a stopped quick scan', { scanKind: 'quick', scanCanceled: true, scanPartial: true },
      { title: 'This scan was stopped before it finished', text: listed, engineLines: [] }],
    ['reopened after it failed or was interrupted, with the catalog’s reason', { scanInterrupted: true, scanPartial: true, scanWarnings: ['Oskavel closed before this operation finished.'] },
      { title: 'This scan didn’t finish', text: 'Oskavel closed before this operation finished.', engineLines: [] }],
    ['ended early: its reason first, the engine’s screen apart', { scanPartial: true, scanWarnings: [...engine, full] },
      { title: 'This scan completed with limited results', text: full, engineLines: engine }],
    ['only engine text', { scanPartial: true, scanWarnings: engine },
      { title: 'This scan completed with limited results', text: 'The recovery engine reported problems while it searched. Review confidence before recovery.', engineLines: engine }],
    ['a failed job with nothing said', { scanPartial: true },
      { title: 'This scan completed with limited results', text: 'Some areas could not be read. Review confidence before recovery.', engineLines: [] }],
  ];
  for (const [name, overrides, expected] of cases) assert.deepEqual(scanOutcomeAlert(state(overrides)), expected, name);
});
