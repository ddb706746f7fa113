// Found files as the results screen reads them, the selection arithmetic and the recovery figures.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  expectedWork, failureFigures, partialFailure, recoveringFigures, recoveryCompletion, recoveryFailedWhole, successFigures,
} from '../../../app/ui/src/lib/recovery.js';
import { categoryFrom, filterRecord, readResult } from '../../../app/ui/src/lib/results.js';
import {
  clearSelection, selectAllMatching, selectedBytes, selectedCount, selectionRecord, setSelected,
} from '../../../app/ui/src/lib/selection.js';

// The table the native tests read too: a file sits under the tab whose filter lists it.
const KIND_TABS = JSON.parse(readFileSync(new URL('../../fixtures/category-tabs.json', import.meta.url), 'utf8'));

test('categories: the catalog kind decides, the extension only when the kind says nothing', () => {
  for (const [kind, tab] of Object.entries(KIND_TABS)) {
    assert.equal(categoryFrom(kind, 'mp3'), tab, kind);
  }
  const cases = [
    ['still-image', 'webp', 'photo'],
    ['raw-image', 'nef', 'photo'],
    ['Movie', 'bin', 'video'],
    ['spreadsheet', '', 'document'],
    ['', 'NEF', 'photo'],
    ['', 'm2ts', 'video'],
    ['mystery', 'flac', 'audio'],
    [undefined, 'xyz', 'other'],
  ];
  for (const [kind, extension, category] of cases) assert.equal(categoryFrom(kind, extension), category, `${kind}/${extension}`);
  assert.equal(readResult({ item: { kind: 'video', category: 'archive' } }, 0).category, 'archive', 'a declared category wins');
});

test('result records: names, confidence, health and the preview part', () => {
  const cases = [
    [{ confidence: 'medium' }, { confidence: 78, health: 'partial' }],
    [{}, { confidence: 70, health: 'partial' }],
    [{ confidence: 'high' }, { confidence: 96, health: 'intact' }],
    [{ confidence: 'unsure' }, { confidence: 52, health: 'fragment' }],
    [{ confidence: 140, health: 'fragment' }, { confidence: 100, health: 'fragment' }],
    [{ confidence: '90' }, { confidence: 52, health: 'fragment' }],
  ];
  for (const [item, expected] of cases) {
    const result = readResult({ item }, 0);
    assert.deepEqual({ confidence: result.confidence, health: result.health }, expected, JSON.stringify(item));
  }
  const nameless = readResult({ id: 'x', size: 5 }, 2);
  assert.equal(nameless.name, 'Recovered file 3');
  assert.equal(nameless.extension, '');
  assert.equal(nameless.preview.metadata.Format, 'Unknown format');
  const fromPath = readResult({ source_path: '/a/b/Photo.JPG', recoverable: false, previewKind: 'text' }, 0);
  assert.deepEqual([fromPath.name, fromPath.extension, fromPath.recoverable, fromPath.preview.kind], ['Photo.JPG', 'JPG', false, 'document']);
});

function reviewState(overrides = {}) {
  const state = {
    query: '', categoryFilter: 'all', confidenceFilter: 'all', showExistingFiles: true,
    filteredResultCount: 0, filteredResultBytes: 0, ...overrides,
  };
  clearSelection(state);
  return state;
}
const result = (id, sizeBytes, recoverable = true) => ({ id, sizeBytes, recoverable });

test('selection: explicit ids, or all matching minus exclusions', () => {
  const state = reviewState();
  setSelected(state, result('a', 10), true);
  setSelected(state, result('b', 20), true);
  setSelected(state, result('c', 40, false), true);
  setSelected(state, result('a', 10), false);
  assert.deepEqual([selectedCount(state), selectedBytes(state)], [1, 20]);
  assert.deepEqual(selectionRecord(state), { kind: 'explicit', ids: ['b'] });

  const all = reviewState({ filteredResultCount: 1234, filteredResultBytes: 1_000_000, categoryFilter: 'photo', query: ' sea ' });
  selectAllMatching(all, filterRecord(all));
  for (const id of ['x', 'y', 'z', 'y']) setSelected(all, result(id, 100), false);
  setSelected(all, result('z', 100), true);
  assert.deepEqual([selectedCount(all), selectedBytes(all)], [1232, 999_800]);
  assert.deepEqual(selectionRecord(all), {
    kind: 'allMatching', filter: { category: 'photo', search: 'sea', includeExistingFiles: true }, excludedIds: ['x', 'y'],
  });
});

test('recovery: expected work, the reply, and what the screens show', () => {
  assert.deepEqual(expectedWork({ kind: 'explicit', ids: ['a', 'b', 'c'] }, null), { files: 3, bytes: 0 });
  const exclusions = Array.from({ length: 20 }, (_, i) => `r${i}`);
  assert.deepEqual(expectedWork({ kind: 'allMatching', excludedIds: exclusions }, { recoverableCount: 500, totalBytes: 9 }), { files: 480, bytes: 9 });
  assert.deepEqual(expectedWork({ kind: 'allMatching', excludedIds: ['a', 'b'] }, { recoverableCount: 1, totalBytes: 9 }).files, 0);

  const context = { jobId: 'j', expectedFiles: 7, expectedBytes: 70, destinationPath: '/chosen', durationMs: 5 };
  const cases = [
    [{ recoveredCount: 10, skippedCount: 2, failedCount: 1 }, { recovered: 10, skipped: 2, failed: 1, bytesWritten: 70, destination: '/chosen' }],
    [{ recovered: ['a', 'b'], failures: [{}], skipped: 4, bytesWritten: 12, destinationPath: '/d' }, { recovered: 2, skipped: 4, failed: 1, bytesWritten: 12, destination: '/d' }],
    [{ failures: [{}, {}], total_bytes: 3 }, { recovered: 5, skipped: 0, failed: 2, bytesWritten: 3, destination: '/chosen' }],
    ['nonsense', { recovered: 7, skipped: 0, failed: 0, bytesWritten: 70, destination: '/chosen' }],
  ];
  for (const [reply, expected] of cases) {
    assert.deepEqual(recoveryCompletion(reply, context), { jobId: 'j', durationMs: 5, ...expected }, JSON.stringify(reply));
  }

  assert.deepEqual(recoveringFigures(null, 3, null), {
    name: 'Preparing destination…', count: '0 of 3', percent: 6, written: 'Starting…', destination: 'Destination: Selected folder',
  });
  const running = recoveringFigures({ completed: 5, total: 4, bytesWritten: 2_500_000, currentName: 'b.jpg' }, 3, { label: 'Backup' });
  assert.deepEqual([running.count, running.percent, running.written, running.destination], ['5 of 4', 100, '2.5 MB written', 'Destination: Backup']);

  const one = successFigures({ recovered: 1, skipped: 0, failed: 0, bytesWritten: 10, destination: '' }, 9, 99, null);
  assert.deepEqual([one.title, one.failedText, one.place, one.sentence], [
    '1 file is safe.', 'No errors', 'Recovery destination',
    'Oskavel saved the recovered copies to your chosen destination without modifying the original source.',
  ]);
  assert.equal(successFigures({ recovered: 10, skipped: 2, failed: 1, bytesWritten: 1 }, 0, 0, { label: 'B', path: '/B' }).failedText, 'Some files could not be copied');
});

test('recovery: why copies failed, and a run that copied nothing ends in failure', () => {
  const context = { jobId: 'j', expectedFiles: 3, expectedBytes: 0, destinationPath: '/locked', durationMs: 1 };
  const reason = { message: 'Could not create /locked/a.jpg: Operation not permitted', count: 3 };
  const none = recoveryCompletion({ recoveredCount: 0, failedCount: 3, firstFailure: reason }, context);
  assert.deepEqual(none.failureReason, reason);
  assert.equal(recoveryFailedWhole(none), true);
  assert.equal(recoveryFailedWhole({ recovered: 0, failed: 0 }), false, 'nothing to copy is no failure');
  assert.equal(recoveryFailedWhole({ recovered: 1, failed: 2 }), false, 'a partial run still saved files');
  assert.equal(recoveryCompletion({ firstFailure: { message: '' } }, context).failureReason, undefined);

  const figures = failureFigures(none, { label: 'locked', path: '/locked' });
  assert.deepEqual([figures.title, figures.sentence, figures.reason, figures.share], [
    'No files could be recovered.',
    'Oskavel couldn’t save the 3 selected files to locked. The original source was not changed.',
    reason.message, 'All 3 files failed for this reason.',
  ]);
  const cases = [
    [{ failed: 0 }, null],
    [{ failed: 1, failureReason: { message: 'Disk full', count: 1 } }, { title: '1 file couldn’t be copied', text: 'Disk full', share: '' }],
    [{ failed: 5, failureReason: { message: 'Disk full', count: 4 } }, { title: '5 files couldn’t be copied', text: 'Disk full', share: '4 of 5 files failed for this reason; 1 for another reason.' }],
    [{ failed: 2 }, { title: '2 files couldn’t be copied', text: 'Some files could not be copied', share: '' }],
  ];
  for (const [summary, expected] of cases) assert.deepEqual(partialFailure(summary), expected, JSON.stringify(summary));
});
