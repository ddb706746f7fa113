import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NATIVE_EVENTS, NativeBackend } from '../../../app/ui/src/backend/native.js';
import { RecoveryBackendError } from '../../../app/ui/src/lib/errors.js';

/** A stand-in for the window's host object: records calls and answers from a table. */
function fakeHost(replies = {}, dialogAnswers = []) {
  const calls = [];
  const listeners = new Map();
  const host = {
    calls,
    dialogCalls: [],
    listened: [],
    invoke(command, args) {
      calls.push({ command, args: structuredClone(args) });
      const reply = typeof replies[command] === 'function' ? replies[command](args) : replies[command];
      if (reply instanceof Promise) return reply;
      if (reply && reply.reject !== undefined) return Promise.reject(reply.reject);
      return Promise.resolve(structuredClone(reply));
    },
    listen(name, handler) {
      host.listened.push(name);
      listeners.set(name, handler);
      return Promise.resolve(() => listeners.delete(name));
    },
    dialog: {
      open(options) {
        host.dialogCalls.push(options);
        return Promise.resolve(dialogAnswers.shift() ?? null);
      },
    },
    deliver(name, payload) {
      listeners.get(name)?.(JSON.parse(JSON.stringify(payload)));
    },
    listening: () => [...listeners.keys()],
  };
  return host;
}

function record(backend, names) {
  const seen = [];
  for (const name of names) backend.on(name, (value) => seen.push([name, value]));
  return seen;
}

const settle = () => new Promise((resolve) => { setTimeout(resolve, 0); });
const folderSource = { kind: 'folder', label: 'DCIM', path: '/Volumes/CARD/DCIM', volume: { id: 'vol', selectionToken: 'vt' } };
const volumeSource = { kind: 'logical_volume', label: 'CARD', path: '/Volumes/CARD', volume: { id: 'vol', selectionToken: 'vt' } };

test('every operation sends its command with exactly its argument keys', async () => {
  const host = fakeHost({ start_scan: 'scan-1', start_filesystem_analysis: 'fs-1', start_filesystem_undelete: 'fsr-1', list_scan_jobs: [], resume_scan: 'scan-0' });
  const backend = new NativeBackend(host);
  const filter = { category: 'photo', includeExistingFiles: false };
  const cases = [
    [() => backend.engineStatus(), 'get_app_status', {}],
    [() => backend.listRecoverySources(), 'list_recovery_sources', {}],
    [() => backend.startScan(folderSource, { scanKind: 'quick' }), 'start_scan', { request: {
      source: { kind: 'folder', path: '/Volumes/CARD/DCIM', expectedVolumeId: 'vol', expectedSelectionToken: 'vt' },
      scanKind: 'quick', acknowledgeSystemVolumeRisk: false, acknowledgeUnknownEncryptionWholeMediaCarve: false,
    } }],
    [() => backend.startScan(volumeSource, { scanKind: 'deep', outputPath: '/Volumes/OUT', imageWorkspacePath: '/Volumes/IMG', acknowledgeSystemVolumeRisk: true, acknowledgeUnknownEncryptionWholeMediaCarve: 'yes' }), 'start_scan', { request: {
      source: { kind: 'logicalVolume', volumeId: 'vol', selectionToken: 'vt' },
      scanKind: 'deep', outputPath: '/Volumes/OUT', imageWorkspacePath: '/Volumes/IMG',
      acknowledgeSystemVolumeRisk: true, acknowledgeUnknownEncryptionWholeMediaCarve: false,
    } }],
    [() => backend.startFilesystemAnalysis({ kind: 'disk_image', path: '/i.img' }, true, undefined, false), 'start_filesystem_analysis', { request: {
      source: { kind: 'diskImage', path: '/i.img' }, acknowledgeSystemVolumeRisk: false, thorough: true,
    } }],
    [() => backend.startFilesystemAnalysis(volumeSource, true, '/Volumes/WORK', true), 'start_filesystem_analysis', { request: {
      source: { kind: 'logicalVolume', volumeId: 'vol', selectionToken: 'vt' }, workspacePath: '/Volumes/WORK', acknowledgeSystemVolumeRisk: true, thorough: true,
    } }],
    [() => backend.resumeScan('scan-0'), 'resume_scan', { jobId: 'scan-0' }],
    [() => backend.cancelScan('scan-1'), 'cancel_scan', { jobId: 'scan-1' }],
    [() => backend.cancelFilesystemOperation('fs-1'), 'cancel_filesystem_operation', { jobId: 'fs-1' }],
    [() => backend.scanHistory(), 'list_scan_jobs', { limit: 20 }],
    [() => backend.deleteScanJob('scan-1'), 'delete_scan_job', { jobId: 'scan-1' }],
    [() => backend.resultPage('scan-1', filter, 0), 'list_scan_results', { request: { jobId: 'scan-1', filter, cursor: 0, limit: 200 } }],
    [() => backend.resultSummary('scan-1', filter), 'summarize_scan_results', { request: { jobId: 'scan-1', filter } }],
    [() => backend.resultPreview('scan-1', { id: 'file-1', extension: 'JPG', preview: {} }), 'preview_recovery_file', { jobId: 'scan-1', itemId: 'file-1' }],
    [() => backend.keepEverything('scan-1'), 'keep_everything', { jobId: 'scan-1' }],
    [() => backend.cancelRecovery('scan-1'), 'cancel_recovery', { jobId: 'scan-1' }],
    [() => backend.startFilesystemUndelete('fs-1', 'partition-1', { path: '/Volumes/OUT' }, false, undefined), 'start_filesystem_undelete', { request: {
      analysisJobId: 'fs-1', candidateId: 'partition-1', destinationPath: '/Volumes/OUT', acknowledgeSystemVolumeRisk: false,
    } }],
    [() => backend.registerMacosHelper(), 'register_macos_helper', {}],
    [() => backend.openMacosLoginItemsSettings(), 'open_macos_login_items_settings', {}],
  ];
  for (const [operation, command, args] of cases) {
    host.calls.length = 0;
    await operation();
    assert.deepEqual(host.calls, [{ command, args }], command);
  }
});

test('start replies and engine status are read defensively', async () => {
  const cases = [
    ['scan-7', 'scan-7'],
    [{ jobId: 'scan-8' }, 'scan-8'],
    [{ job_id: 'scan-9' }, 'scan-9'],
    [{ id: 'scan-10' }, ''],
    [42, ''],
  ];
  for (const [reply, expected] of cases) {
    const backend = new NativeBackend(fakeHost({ start_scan: reply, resume_scan: reply }));
    assert.equal(await backend.startScan(folderSource, { scanKind: 'quick' }), expected, JSON.stringify(reply));
    assert.equal(await backend.resumeScan('x'), expected, JSON.stringify(reply));
  }
  const status = async (reply) => new NativeBackend(fakeHost({ get_app_status: reply })).engineStatus();
  assert.deepEqual(await status({ engine: { available: true }, filesystemEngine: { available: true } }), { ready: true, deepScanReady: true, filesystemScanReady: true });
  assert.deepEqual(await status({ engine: { available: 'true' }, filesystem_engine: { available: true } }), { ready: true, deepScanReady: false, filesystemScanReady: true });
  assert.deepEqual(await status(null), { ready: true, deepScanReady: false, filesystemScanReady: false });
  assert.equal(await new NativeBackend(fakeHost({ cancel_scan: 'true' })).cancelScan('x'), false);
});

test('a failed device listing is raised with the inventory fallback', async () => {
  const backend = new NativeBackend(fakeHost({ list_recovery_sources: { reject: 'Could not list physical devices: diskutil failed' } }));
  await assert.rejects(backend.listRecoverySources(), (error) => error instanceof RecoveryBackendError
    && error.code === 'inventoryUnavailable' && error.message === 'Could not list physical devices: diskutil failed');
});

test('choosing a folder resolves it to its volume', async () => {
  const volume = { id: 'vol', selectionToken: 'vt', physicalDeviceId: 'disk', capacityBytes: 5e9, mountPoint: '/Volumes/CARD' };
  const cases = [
    ['resolved', { selectedPath: '/Volumes/CARD/DCIM', volume }, { kind: 'folder', label: 'DCIM', path: '/Volumes/CARD/DCIM', sizeBytes: 5e9 }],
    ['no selectedPath keeps the chosen path', { volume }, { path: '/Volumes/CARD/DCIM/' }],
    ['no usable volume', { selectedPath: '/x', volume: { id: 'vol' } }, { code: 'sourceUnavailable', message: 'The selected folder could not be matched to an accessible local volume.' }],
    ['the native refusal text', { reject: 'Select a mounted folder to resolve its recovery volume' }, { code: 'sourceUnavailable', message: 'Select a mounted folder to resolve its recovery volume' }],
  ];
  for (const [name, reply, expected] of cases) {
    const host = fakeHost({ resolve_source_volume: reply }, ['/Volumes/CARD/DCIM/']);
    const backend = new NativeBackend(host);
    let outcome;
    try {
      outcome = await backend.chooseSource('folder');
    } catch (error) {
      outcome = { code: error.code, message: error.message };
    }
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(outcome[key], value, `${name}: ${key}`);
    assert.deepEqual(host.dialogCalls, [{ directory: true, multiple: false, title: 'Choose the folder or removable drive to scan' }]);
    assert.deepEqual(host.calls, [{ command: 'resolve_source_volume', args: { request: { sourcePath: '/Volumes/CARD/DCIM/' } } }]);
  }

  const image = fakeHost({}, ['/Users/me/Desktop/card.img']);
  assert.deepEqual(await new NativeBackend(image).chooseSource('disk_image'), { kind: 'disk_image', label: 'card.img', path: '/Users/me/Desktop/card.img' });
  assert.deepEqual(image.dialogCalls, [{ directory: false, multiple: false, title: 'Choose a disk image', filters: [{ name: 'Disk images', extensions: ['img', 'dd', 'raw', 'bin', 'iso'] }] }]);
  assert.equal(image.calls.length, 0);
  for (const answer of [null, ['/a', '/b'], '']) {
    assert.equal(await new NativeBackend(fakeHost({}, [answer])).chooseSource('folder'), null, JSON.stringify(answer));
  }
});

test('choosing a destination asks for a known disk only when told to', async () => {
  const volume = { id: 'vol-out', selectionToken: 't', physicalDeviceId: 'disk-out' };
  const choose = async (reply, purpose, verified) => {
    const host = fakeHost({ resolve_source_volume: reply }, ['/Volumes/OUT/Recovered']);
    try {
      const value = await new NativeBackend(host).chooseDestination(purpose, verified);
      // Every folder work writes into is tried for writing; a source folder never is.
      assert.deepEqual(host.calls[0].args, { request: { sourcePath: '/Volumes/OUT/Recovered', checkWritable: true } });
      return { value, title: host.dialogCalls[0].title };
    } catch (error) {
      return { error: [error.code, error.message], title: host.dialogCalls[0].title };
    }
  };
  assert.deepEqual(await choose({ selectedPath: '/Volumes/OUT/Recovered', available_bytes: 9e9, volume }, 'workspace', true), {
    value: { label: 'Recovered', path: '/Volumes/OUT/Recovered', freeBytes: 9e9, volumeId: 'vol-out', physicalDeviceId: 'disk-out' },
    title: 'Choose a working folder on another drive',
  });
  const unverified = 'Oskavel could not verify which physical disk contains that destination. Choose a folder on a different connected disk.';
  assert.deepEqual((await choose({ reject: { code: 'io', message: 'stat failed' } }, 'image', true)), { error: ['io', 'stat failed'], title: 'Choose a drive for the resumable source image' });
  assert.deepEqual((await choose({ reject: 'x' }, 'recovery', false)), { value: { label: 'Recovered', path: '/Volumes/OUT/Recovered' }, title: 'Choose where recovered files should be saved' });
  assert.deepEqual((await choose({ reject: null }, 'recovery', true)).error, ['destinationUnverified', unverified]);
  // Without a volume, or a volume that names no disk, the disk behind the folder is unknown.
  assert.deepEqual((await choose({ selectedPath: '/x' }, 'recovery', true)).error, ['destinationUnverified', unverified]);
  assert.deepEqual((await choose({ volume: { id: 'vol-out', selectionToken: 't' } }, 'recovery', true)).error, ['destinationUnverified', unverified]);
  assert.equal((await choose({ volume: { id: 'vol-out', selectionToken: 't' }, availableBytes: 1 }, 'recovery', false)).value.physicalDeviceId, undefined);
  assert.equal((await choose({ volume, writeRefusal: 'Operation not permitted' }, 'recovery', true)).value.writeRefusal, 'Operation not permitted');

  // The source's disk goes with the write check, which the native side keeps off it; where the
  // source's disk is unknown no trial file is asked for at all.
  const sent = async (writeCheck) => {
    const host = fakeHost({ resolve_source_volume: { volume } }, ['/Volumes/OUT/Recovered']);
    await new NativeBackend(host).chooseDestination('recovery', true, writeCheck);
    return host.calls[0].args.request;
  };
  assert.deepEqual(await sent({ sourceDiskId: 'disk-src' }), { sourcePath: '/Volumes/OUT/Recovered', checkWritable: true, sourceDiskId: 'disk-src' });
  assert.deepEqual(await sent(null), { sourcePath: '/Volumes/OUT/Recovered' });
});

test('native events become internal events, in the order they arrived', async () => {
  let releaseSummary;
  const host = fakeHost({ get_scan_summary: () => new Promise((resolve) => { releaseSummary = () => resolve({ status: 'ready', itemCount: 4 }); }) });
  const backend = new NativeBackend(host, () => 5000);
  await backend.initialize();
  assert.deepEqual(host.listened, NATIVE_EVENTS);
  const seen = record(backend, ['scan-progress', 'scan-complete', 'scan-error', 'error', 'filesystem-complete', 'filesystem-progress', 'filesystem-recovery-complete', 'recovery-progress']);

  host.deliver('scan-complete', { jobId: 'scan-1', summary: null, warnings: ['w'], error: null });
  host.deliver('scan-progress', { jobId: 'scan-2', progress: { fraction: 5 } });
  await settle();
  assert.deepEqual(host.calls, [{ command: 'get_scan_summary', args: { jobId: 'scan-1' } }]);
  assert.deepEqual(seen, [], 'the later progress waits for the completion before it');
  releaseSummary();
  await settle();
  assert.deepEqual(seen.map(([name, value]) => [name, value.scanId]), [['scan-complete', 'scan-1'], ['scan-progress', 'scan-2']]);
  assert.deepEqual(seen[0][1].warnings, ['w']);
  assert.equal(seen[0][1].resultCount, 4);

  seen.length = 0;
  host.deliver('scan-complete', { jobId: 'scan-3', summary: null, warnings: [], error: { code: 'sourceUnavailable', message: 'The source disconnected', retryable: true } });
  host.deliver('filesystem-complete', { jobId: 'fs-1', report: null, error: null });
  host.deliver('filesystem-complete', { jobId: 'fs-2', report: { status: 'running', candidates: [{}] }, error: null });
  host.deliver('filesystem-progress', { jobId: 'fs-2', phase: '', message: '' });
  host.deliver('filesystem-recovery-complete', { jobId: 'fsr', analysisJobId: 'fs-2', destination: '/o', cancelled: 'true', warnings: ['a', 3], error: 'Disk full' });
  host.deliver('recovery-progress', { jobId: 'scan-1', recoveredFiles: 2, totalFiles: 9, bytesWritten: 10, totalBytes: 90, item_id: 'f', display_name: 'a.jpg' });
  host.deliver('filesystem-recovery-complete', { jobId: 'fsr-2', analysisJobId: 'fs-2', destination: '/o', cancelled: false, warnings: [], error: null, restoredCount: 12 });
  await settle();
  assert.deepEqual(seen[0], ['scan-error', { scanId: 'scan-3', error: { operation: 'scan', code: 'sourceUnavailable', message: 'The source disconnected', recoverable: true } }]);
  assert.deepEqual(seen[1], ['scan-error', { scanId: 'fs-1', error: { operation: 'filesystem_analysis', code: 'io', message: 'Filesystem analysis did not return a report', recoverable: true } }]);
  assert.equal(seen[2][0], 'filesystem-complete');
  assert.equal(seen[2][1].report.status, 'failed');
  assert.equal(seen[2][1].report.candidates[0].id, 'partition-1');
  assert.deepEqual(seen[3], ['filesystem-progress', { jobId: 'fs-2', phase: 'analysis', message: undefined }]);
  assert.deepEqual(seen[4][1], {
    jobId: 'fsr', analysisJobId: 'fs-2', destination: '/o', cancelled: false, warnings: ['a'],
    error: { operation: 'filesystem_undelete', code: 'io', message: 'Disk full', recoverable: true },
  });
  assert.deepEqual(seen[5], ['recovery-progress', { jobId: 'scan-1', completed: 2, total: 9, bytesWritten: 10, totalBytes: 90, currentName: 'a.jpg' }]);
  assert.equal(seen[6][1].restoredCount, 12);

  backend.destroy();
  assert.deepEqual(host.listening(), []);
});

test('a completion whose summary cannot be read becomes the global error', async () => {
  const host = fakeHost({ get_scan_summary: { reject: 'Recovery job was not found' } });
  const backend = new NativeBackend(host);
  await backend.initialize();
  const seen = record(backend, ['scan-complete', 'error']);
  host.deliver('scan-complete', { jobId: 'scan-1', summary: 'not a record', warnings: [], error: null });
  await settle();
  await settle();
  assert.deepEqual(seen, [['error', { operation: 'get_scan_summary', code: 'io', message: 'Recovery job was not found', recoverable: true }]]);
});
