import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  activeCandidate, analysisWarning, candidateDetail, candidateLine, candidateLines, deepScanOffer, layoutSentence,
  partitionFooter, partitionsTitle, readAnalysisReport, readPartition, undeleteSavedSentence,
} from '../../../app/ui/src/lib/partitions.js';

const image = { kind: 'disk_image', label: 'card.img', path: '/Users/me/card.img' };
const device = (overrides = {}) => ({
  id: 'disk-1', availability: 'ready', selectionToken: 't', acquisitionSupported: true, analysisSupported: true,
  wholeDeviceCarveSupported: true, encryptionInventoryComplete: true, containsEncryptedVolume: false,
  unknownEncryptionCarveEligible: false, systemDisk: false, ...overrides,
});
const disk = (overrides) => ({ kind: 'physical_device', label: 'Disk', physicalDevice: device(overrides) });
const volumeOf = (overrides) => ({ kind: 'logical_volume', label: 'CARD', volume: { id: 'v', acquisitionSupported: true, ...overrides } });

test('candidates read defensively: ids by position, words and flags only as given', () => {
  const cases = [
    ['no id: its position, counted from 1', {}, 1, { id: 'partition-2' }],
    ['an empty id is none', { id: '' }, 0, { id: 'partition-1' }],
    ['defaults', {}, 0, { status: 'candidate', filesystem: 'Unknown filesystem', description: 'Possible partition', label: undefined }],
    ['no confidence is low', {}, 0, { confidence: 'low' }],
    ['confidence in capitals', { confidence: 'HIGH' }, 0, { confidence: 'high' }],
    ['an unknown confidence word is low', { confidence: 'certain' }, 0, { confidence: 'low' }],
    ['undelete only from the value true', { undeleteSupported: 'true' }, 0, { undeleteSupported: false }],
    ['undelete from the snake_case twin', { undelete_supported: true }, 0, { undeleteSupported: true }],
    ['a size of 0 is unknown', { byteLength: 0 }, 0, { byteLength: undefined }],
    ['a negative size is unknown', { byteLength: -512 }, 0, { byteLength: undefined }],
    ['a size as text is unknown', { byteLength: '4096' }, 0, { byteLength: undefined }],
    ['byte_length', { byte_length: 4096 }, 0, { byteLength: 4096 }],
    ['an empty limitation is none', { undeleteLimitation: '' }, 0, { undeleteLimitation: undefined }],
  ];
  for (const [name, raw, position, expected] of cases) {
    const candidate = readPartition(raw, position);
    for (const [field, value] of Object.entries(expected)) assert.equal(candidate[field], value, `${name}: ${field}`);
  }
});

test('reports: a status outside the three finished ones counts as failed', () => {
  const cases = [
    [{ status: 'Completed' }, 'completed'],
    [{ status: 'cancelled' }, 'cancelled'],
    [{ status: 'running' }, 'failed'],
    [{ status: 'canceled' }, 'failed'],
    [{}, 'failed'],
  ];
  for (const [raw, status] of cases) assert.equal(readAnalysisReport(raw).status, status, JSON.stringify(raw));
  const report = readAnalysisReport({
    status: 'completed', detected_partition_table: 'MBR', candidates: [{ id: 'a' }, 'junk', {}],
    diagnostics: ['x', 7, 'y'], capture_truncated: 'yes',
  });
  assert.equal(report.detectedPartitionTable, 'MBR');
  assert.deepEqual(report.candidates.map((candidate) => candidate.id), ['a', 'partition-2', 'partition-3']);
  assert.deepEqual(report.diagnostics, ['x', 'y']);
  assert.equal(report.captureTruncated, false);
  assert.equal(readAnalysisReport(null).candidates.length, 0);
});

test('the warning over the candidates', () => {
  const report = (overrides) => ({ status: 'completed', diagnostics: [], captureTruncated: false, ...overrides });
  const below = (n) => ` Its ${n} of output are below the list.`;
  const cases = [
    ['a clean, whole analysis', {}, null],
    ['stopped', { status: 'cancelled' }, { title: 'The scan was stopped', text: 'Only the results confirmed before the scan stopped are shown.', details: [] }],
    // What TestDisk printed is never the warning's text: it goes below the list, closed.
    ['failed with its output', { status: 'failed', diagnostics: ['Sector 63 unreadable', 'Backup GPT damaged'] },
      { title: 'The scan couldn’t finish', text: `Only the results confirmed before the scan stopped are shown.${below('2 lines')}`, details: ['Sector 63 unreadable', 'Backup GPT damaged'] }],
    ['finished with output', { diagnostics: ['One table entry skipped'] }, {
      title: 'Some results may be incomplete',
      text: `TestDisk reported problems while it read this disk, so some partitions may be missing from the list.${below('1 line')}`,
      details: ['One table entry skipped'],
    }],
    ['finished but cut short', { captureTruncated: true }, { title: 'Some results may be incomplete', text: 'Some technical details were cut off, so these results may be incomplete.', details: [] }],
    ['cut short with output', { captureTruncated: true, diagnostics: ['d'] }, { title: 'Some results may be incomplete', text: `Some technical details were cut off, so these results may be incomplete.${below('1 line')}`, details: ['d'] }],
    // Oskavel's own notes are said over the list, first, and are not counted as TestDisk's output.
    ['a partition left out', { diagnostics: ['Oskavel: TestDisk reported a partition at sectors 6 to 81925.', 'TestDisk: x'] }, {
      title: 'Some results may be incomplete',
      text: `TestDisk reported a partition at sectors 6 to 81925. TestDisk reported problems while it read this disk, so some partitions may be missing from the list.${below('1 line')}`,
      details: ['TestDisk: x'],
    }],
    ['only a note', { diagnostics: ['Oskavel: the image may be incomplete.'] }, { title: 'Some results may be incomplete', text: 'The image may be incomplete.', details: [] }],
    ['stopped with a note', { status: 'cancelled', diagnostics: ['Oskavel: left one out.'] }, { title: 'The scan was stopped', text: 'Left one out. Only the results confirmed before the scan stopped are shown.', details: [] }],
  ];
  for (const [name, overrides, expected] of cases) assert.deepEqual(analysisWarning(report(overrides)), expected, name);
});

test('title and layout sentence', () => {
  assert.deepEqual([0, 1, 2, 1200].map(partitionsTitle), [
    '0 possible partitions found', '1 possible partition found', '2 possible partitions found', '1,200 possible partitions found',
  ]);
  const cases = [
    [{ detectedPartitionTable: 'GPT' }, image, 'Oskavel found a GPT layout without changing the disk image.'],
    [{}, disk(), 'Oskavel found no stated layout without changing the source disk.'],
    [{ detectedPartitionTable: 'Unpartitioned' }, image, 'Oskavel found an Unpartitioned layout without changing the disk image.'],
    [{ detectedPartitionTable: 'Apple partition map' }, image, 'Oskavel found an Apple partition map layout without changing the disk image.'],
    [{ detectedPartitionTable: 'Humax' }, image, 'Oskavel found a Humax layout without changing the disk image.'],
    [{ detectedPartitionTable: 'Xbox' }, image, 'Oskavel found an Xbox layout without changing the disk image.'],
    [{ detectedPartitionTable: 'MBR' }, disk({ systemDisk: true }),
      'Oskavel found an MBR layout without changing the source disk. Other apps may still have written to this disk during the scan.'],
    [{ detectedPartitionTable: 'GPT' }, volumeOf({ systemVolume: true }),
      'Oskavel found a GPT layout without changing the source disk. Other apps may still have written to this disk during the scan.'],
  ];
  for (const [report, source, sentence] of cases) assert.equal(layoutSentence(report, source), sentence);
});

test('the deep scan offer follows the engine and what the source allows', () => {
  const lost = 'A deep scan may still find recognizable files, but names and folders may be lost.';
  const locked = 'A deep scan may still find recognizable files, but encrypted files must be unlocked first.';
  const none = 'A deep scan is unavailable for this source.';
  const ready = { deepScanReady: true };
  const cases = [
    ['a disk image', ready, image, true, lost],
    ['without the deep engine', { deepScanReady: false }, image, false, none],
    ['before the engine status is known', null, image, false, none],
    ['the system disk', ready, disk({ systemDisk: true }), false, none],
    ['a disk of unknown encryption needs consent', ready, disk({ encryptionInventoryComplete: false, unknownEncryptionCarveEligible: true }), true, locked],
    ['a volume that cannot be imaged', ready, volumeOf({ acquisitionSupported: false }), false, none],
    ['no source', ready, null, false, none],
  ];
  for (const [name, engine, source, possible, text] of cases) assert.deepEqual(deepScanOffer(engine, source), { possible, text }, name);
});

test('a candidate’s card line, detail and footer', () => {
  const ntfs = readPartition({ id: 'p1', filesystem: 'NTFS', label: 'DATA', byteLength: 63_998_951_424, status: 'primary', undeleteSupported: true, confidence: 'medium' }, 0);
  const fat = readPartition({ filesystem: 'FAT16', undeleteLimitation: 'FAT volumes keep no deleted names.' }, 1);
  const ext = readPartition({ filesystem: 'ext4', byteLength: 0 }, 2);
  assert.equal(candidateLine(ntfs), 'NTFS · 64 GB · primary');
  assert.equal(candidateLine(fat), 'FAT16 · Unknown size · candidate');

  const cases = [
    [ntfs, 'DATA', ['NTFS', '64 GB', 'Available'], 'medium confidence', { title: undefined, text: 'Automatic copy-elsewhere undelete is available for this NTFS candidate.' }],
    [fat, 'FAT16', ['FAT16', 'Unknown', 'Deep scan only'], 'low confidence', { title: 'Direct recovery is unavailable', text: 'FAT volumes keep no deleted names.' }],
    [ext, 'ext4', ['ext4', 'Unknown', 'Deep scan only'], 'low confidence', { title: undefined, text: 'Oskavel can recognize ext4, but it can’t safely restore its folder structure automatically.' }],
  ];
  for (const [candidate, name, values, confidence, recovery] of cases) {
    const detail = candidateDetail(candidate);
    assert.equal(detail.name, name);
    assert.deepEqual(detail.facts, [['Format', values[0]], ['Approximate size', values[1]], ['Recovery', values[2]]], name);
    assert.equal(detail.confidence, confidence, name);
    assert.deepEqual(detail.recovery, recovery, name);
  }

  const offer = { possible: true, text: 'offer' };
  const closed = { possible: false, text: 'none' };
  assert.deepEqual(partitionFooter(ntfs, closed), {
    name: 'NTFS', text: 'Deleted files will be copied to a separate empty folder.', action: 'recover-partition', label: 'Choose recovery folder', enabled: true,
  });
  assert.deepEqual(partitionFooter(fat, offer), { name: 'FAT16', text: 'offer', action: 'deep-scan-instead', label: 'Try a deep scan', enabled: true });
  assert.deepEqual(partitionFooter(fat, closed), { name: 'FAT16', text: 'none', action: 'deep-scan-instead', label: 'Try a deep scan', enabled: false });
  assert.deepEqual(partitionFooter(undefined, offer), { name: 'No partition', text: 'offer', action: 'deep-scan-instead', label: 'Try a deep scan', enabled: true });

  const report = { candidates: [ntfs, fat] };
  assert.equal(activeCandidate(report, 'partition-2'), fat);
  assert.equal(activeCandidate(report, 'gone'), ntfs, 'an unknown id shows the first');
  assert.equal(activeCandidate({ candidates: [] }, null), undefined);
  assert.equal(undeleteSavedSentence(image), 'Oskavel saved the copies without changing the source image.');
  assert.equal(undeleteSavedSentence(disk()), 'Oskavel saved the copies without changing the source disk.');
});

test('cards that would read alike say what found each, and the detail always does', () => {
  const card = { filesystem: 'FAT32', label: 'CAMERA', byteLength: 41_943_040, status: 'primary' };
  const listed = { ...card, foundBy: 'partition-list' };
  const plain = 'FAT32 · 42 MB · primary';
  const cases = [
    ['the table’s entry and the search’s find of one card', [listed, { ...card, foundBy: 'deep-search' }],
      [`${plain} · In the partition table`, `${plain} · Found by deep search`]],
    ['a label tells them apart already', [listed, { ...card, label: 'OTHER', foundBy: 'deep-search' }], [plain, plain]],
    ['a size tells them apart already', [listed, { ...card, byteLength: 512, foundBy: 'analysis' }], [plain, 'FAT32 · 512 B · primary']],
    ['a run the page has no words for is named as sent', [listed, { ...card, foundBy: 'carving' }],
      [`${plain} · In the partition table`, `${plain} · Found by carving`]],
    ['alike, but nothing says what found them', [card, card], [plain, plain]],
  ];
  for (const [name, raws, lines] of cases) {
    assert.deepEqual(candidateLines(raws.map((raw, at) => readPartition(raw, at))), lines, name);
  }
  assert.deepEqual(candidateLines([]), []);
  const found = (foundBy) => candidateDetail(readPartition({ ...card, foundBy }, 0)).facts.at(-1);
  assert.deepEqual(found('deep-search'), ['Found by', 'Deep search']);
  assert.deepEqual(found('partition-list'), ['Found by', 'Partition table']);
  assert.deepEqual(found('carving'), ['Found by', 'carving']);
});
