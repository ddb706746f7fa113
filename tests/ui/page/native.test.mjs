// The page inside a fake window: what it sends to the native side, and how it takes replies and
// events that arrive early, late, out of order or in any failure shape.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserMissing, launchBrowser, screenshot, withOwnBrowser } from '../support/browser.mjs';
import {
  answer, calls, emit, openNative, reloadAtRunningJob, settled, text, toasts, until, waitForCall, waitForToast,
} from '../support/page.mjs';
import {
  APP_STATUS, GB, completion, device, fail, jobSummary, ok, progress, resolved, volume,
} from '../support/records.mjs';

const skip = browserMissing() ?? false;
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FOLDER = '/Volumes/CARD/DCIM';
const START_REPLIES = {
  get_app_status: ok(APP_STATUS),
  list_recovery_sources: ok([device()]),
  list_scan_jobs: ok([]),
  resolve_source_volume: ok(resolved(FOLDER)),
};

async function open(replies = {}, dialogAnswers = [], on = browser) {
  const page = await openNative(on, { replies: { ...START_REPLIES, ...replies }, dialogAnswers });
  await page.locator('.device-card').first().waitFor();
  return page;
}

/** Chooses the folder through the dialog and waits for its scan options. */
async function chooseFolder(page) {
  await page.click('[data-action="choose-folder"]');
  await page.locator('.chosen').waitFor();
}

async function startQuickScan(page) {
  await chooseFolder(page);
  await page.check('input[name="scan-kind"][value="quick"]');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen], [data-scan-failure]').first().waitFor();
  return (await waitForCall(page, 'start_scan')).at(-1);
}

async function confirmStop(page) {
  await page.click('[data-action="cancel-scan"]');
  await page.click('[data-action="confirm-cancel-scan"]');
}

const dialPercent = (page) => text(page, '[data-ref="percent"]');

test('start: the six events in order, then status, devices and history; native text shown literally', { skip }, async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  const page = await open({
    list_recovery_sources: ok([
      device({ id: 'macos:device:sys', selectionToken: 's', label: 'Macintosh HD', systemDisk: true, removable: false, internal: true, volumes: [], mountPoints: ['/'] }),
      device({ label: hostile }),
      device({ id: 'macos:device:notoken', selectionToken: null, label: 'Dropped' }),
    ]),
    list_scan_jobs: ok([jobSummary({ sourcePath: '/Volumes/CARD/<b>DCIM' })]),
  });
  await page.locator('.history-entry').waitFor();
  const host = await page.evaluate(() => ({ listened: window.__fakeHost.listenCalls, calls: window.__fakeHost.calls }));
  assert.deepEqual(host.listened, ['scan-progress', 'scan-complete', 'recovery-progress', 'filesystem-progress', 'filesystem-complete', 'filesystem-recovery-complete']);
  assert.deepEqual(host.calls, [
    { command: 'get_app_status', args: {} },
    { command: 'list_recovery_sources', args: {} },
    { command: 'list_scan_jobs', args: { limit: 20 } },
  ]);
  assert.deepEqual(await page.locator('.device-group h4').allTextContents(), ['Removable and external 1', 'System disk 1']);
  assert.equal(await text(page, '.device-card h5'), hostile);
  assert.equal(await page.locator('.history-entry strong').innerText(), '<b>DCIM');
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.equal(await page.locator('text=Dropped').count(), 0);
  await screenshot(page, 'native-source-history');
  assert.deepEqual(page.errors, []);
});

test('without the engine status nothing can be started', { skip }, async () => {
  const page = await open({ get_app_status: fail('Command get_app_status not found') });
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  for (const kind of ['deep', 'filesystem', 'quick']) {
    await page.check(`input[name="scan-kind"][value="${kind}"]`);
    assert.equal(await page.locator('[data-action="start-scan"]').isDisabled(), true, kind);
  }
});

test('a quick scan: the exact request, progress before the reply, completion', { skip }, async () => {
  const page = await open({ start_scan: 'hold' }, [FOLDER]);
  const request = await startQuickScan(page);
  assert.deepEqual(await page.evaluate(() => window.__fakeHost.dialogCalls), [
    { directory: true, multiple: false, title: 'Choose the folder or removable drive to scan' },
  ]);
  assert.deepEqual(await calls(page, 'resolve_source_volume'), [{ request: { sourcePath: FOLDER } }]);
  assert.deepEqual(request, { request: {
    source: { kind: 'folder', path: FOLDER, expectedVolumeId: volume().id, expectedSelectionToken: volume().selectionToken },
    scanKind: 'quick',
    acknowledgeSystemVolumeRisk: false,
    acknowledgeUnknownEncryptionWholeMediaCarve: false,
  } });

  // The scan thread reports before the start command replies: the page follows it already.
  await emit(page, 'scan-progress', progress('scan-A', { processedBytes: 3 * GB, totalBytes: 12 * GB, discoveredItems: 7 }));
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '25%');
  assert.equal(await text(page, '[data-ref="found"]'), '7');
  assert.equal(await text(page, '[data-ref="checked"]'), '3.0 GB');
  await screenshot(page, 'native-scan');
  await answer(page, 'start_scan', ok('scan-A'));
  await emit(page, 'scan-progress', progress('scan-A', { fraction: 60, currentPath: null }));
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '60%');
  assert.equal(await text(page, '[data-ref="path"]'), 'Preparing…');

  await emit(page, 'scan-complete', completion('scan-A', { itemCount: 3 }));
  await page.locator('.results-screen').waitFor();
  assert.equal(await text(page, '.results-screen .lead'), '3 files were found in total.');
  assert.deepEqual(await calls(page, 'get_scan_summary'), [], 'the summary came with the event');
  assert.deepEqual(page.errors, []);
});

test('a stop asked before the start replies is sent with the job id', { skip }, async () => {
  const page = await open({ start_scan: 'hold', cancel_scan: 'hold' }, [FOLDER]);
  await startQuickScan(page);
  await confirmStop(page);
  assert.equal(await page.locator('[data-action="cancel-scan"]').innerText(), 'Stopping…');
  assert.deepEqual(await calls(page, 'cancel_scan'), []);
  await answer(page, 'start_scan', ok('scan-B'));
  assert.deepEqual(await waitForCall(page, 'cancel_scan'), [{ jobId: 'scan-B' }]);
  await answer(page, 'cancel_scan', ok(true));
  await emit(page, 'scan-complete', completion('scan-B', { status: 'cancelled', itemCount: 0 }));
  await waitForToast(page, 'Scan stopped before any file candidates were found.');
  await page.locator('.source-screen').waitFor();
});

test('late events of a stopped job are never taken for the next start', { skip }, async () => {
  const page = await open({ start_scan: [ok('scan-A'), 'hold'], cancel_scan: ok(true) }, [FOLDER, FOLDER]);
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await emit(page, 'scan-progress', progress('scan-A', { fraction: 30 }));
  await confirmStop(page);
  await waitForCall(page, 'cancel_scan');
  await emit(page, 'scan-complete', completion('scan-A', { status: 'cancelled', itemCount: 2 }));
  await page.locator('.results-screen').waitFor();
  await page.click('[data-action="new-scan"]');

  await startQuickScan(page);
  await emit(page, 'scan-progress', progress('scan-A', { fraction: 80, discoveredItems: 99 }));
  await emit(page, 'scan-complete', completion('scan-A', { status: 'cancelled', itemCount: 2 }));
  await emit(page, 'scan-progress', progress('scan-C', { fraction: 20, discoveredItems: 4 }));
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '20%');
  assert.equal(await text(page, '[data-ref="found"]'), '4');
  assert.equal(await page.locator('[data-scan-screen]').count(), 1);
  await answer(page, 'start_scan', ok('scan-C'));
  await emit(page, 'scan-complete', completion('scan-C', { itemCount: 4 }));
  await page.locator('.results-screen').waitFor();
  assert.equal(await text(page, '.results-screen .lead'), '4 files were found in total.');
});

test('completions of other jobs, and while the failure view shows, are ignored', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-A') }, [FOLDER]);
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await emit(page, 'scan-complete', completion('scan-X', { itemCount: 5 }));
  await emit(page, 'scan-error', { jobId: 'scan-A' });
  await emit(page, 'scan-complete', { jobId: 'scan-A', summary: null, warnings: [], error: { code: 'sourceUnavailable', message: 'The source disk was disconnected', retryable: true } });
  await page.locator('[data-scan-failure]').waitFor();
  assert.match(await text(page, '[data-scan-failure] .alert'), /The source disk was disconnected\s+Error code: sourceUnavailable/);
  assert.equal(await page.locator('[data-action="retry-scan"]').count(), 0, 'a stale source offers no retry');
  await emit(page, 'scan-complete', completion('scan-A', { itemCount: 5 }));
  await settled(page);
  assert.equal(await page.locator('[data-scan-failure]').count(), 1);
  await page.click('[data-action="back-source"]');
  assert.equal(await text(page, '.inventory .alert'), 'The selected device is no longer available Reconnect it and refresh. Oskavel will not switch to a different disk automatically.');
  assert.equal(await page.locator('[data-action="start-scan"]').isDisabled(), true);
});

test('back from a failed scan, the history shows the failed attempt', { skip }, async () => {
  const refused = { code: 'permissionDenied', message: 'Administrator approval was cancelled', retryable: true };
  const failed = jobSummary({ id: 'scan-A', sourceKind: 'device', status: 'failed', itemCount: 0, errorMessage: refused.message });
  const page = await open({ start_scan: ok('scan-A'), list_scan_jobs: [ok([]), ok([failed])] }, [FOLDER]);
  await startQuickScan(page);
  await emit(page, 'scan-complete', { jobId: 'scan-A', summary: null, warnings: [], error: refused });
  await page.locator('[data-scan-failure]').waitFor();
  assert.equal(await text(page, '[data-scan-failure] h1'), 'Oskavel didn’t get administrator approval');
  await page.click('[data-action="back-source"]');
  await page.locator('.history-entry[data-job-id="scan-A"]').waitFor();
  assert.equal(await text(page, '.history-entry .history-error'), 'Administrator approval was cancelled');
});

test('an approval that could not be asked keeps the system’s raw words folded away beside its cause', { skip }, async () => {
  const said = [
    '(pkexec:41): GLib-GIO-WARNING **: 10:12:13.456: Error creating proxy: The name is not activatable',
    'Error getting authority: Error initializing authority: Could not connect: No such file or directory',
  ].join('\n');
  const message = 'Could not ask the system for administrator approval: Error getting authority: Error initializing authority: '
    + 'Could not connect: No such file or directory. Check that polkit and a polkit authentication agent are running in your '
    + 'desktop session, then try again';
  const page = await open({ start_scan: ok('scan-A') }, [FOLDER]);
  await startQuickScan(page);
  await emit(page, 'scan-complete', {
    jobId: 'scan-A', summary: null, warnings: [], error: { code: 'permissionDenied', message, retryable: true, detail: said },
  });
  await page.locator('[data-scan-failure]').waitFor();
  const box = '[data-scan-failure] .alert';
  assert.equal(await text(page, '[data-scan-failure] h1'), 'Oskavel didn’t get administrator approval');
  assert.equal(await text(page, `${box} p`), message);
  assert.equal(await page.locator(`${box} details`).getAttribute('open'), null, 'closed until asked for');
  assert.equal(await text(page, `${box} details summary`), 'What the system said');
  assert.equal(await page.locator(`${box} details pre`).textContent(), said);
  await screenshot(page, 'native-approval-unaskable');
  assert.deepEqual(page.errors, []);
});

test('start failures in every shape reach the failure view', { skip }, async () => {
  const cases = [
    {
      name: 'a native record with a native spelling',
      failure: { code: 'VolumeUnavailable', message: 'The selected volume is no longer mounted', retryable: true },
      code: 'sourceUnavailable', title: 'The scan could not continue', retry: false,
    },
    {
      name: 'a plain argument error',
      failure: 'invalid args `request` for command `start_scan`: unknown field `x`',
      code: 'unknown', title: 'The scan could not continue', retry: true,
    },
    {
      name: 'a declined administrator prompt inside "error"',
      failure: { error: { code: 'Cancelled', message: 'Administrator approval was declined', retryable: true } },
      code: 'approvalCancelled', title: 'Administrator approval was cancelled', retry: true,
    },
    {
      name: 'a refusal that retrying cannot help',
      failure: { code: 'engineUnavailable', message: 'The recovery engine is unavailable', retryable: false },
      code: 'engineUnavailable', title: 'The scan could not continue', retry: false,
    },
    {
      name: 'no value at all',
      failure: null,
      code: 'unknown', message: 'The scan could not start.', title: 'The scan could not continue', retry: true,
    },
  ];
  for (const scenario of cases) {
    const page = await open({ start_scan: fail(scenario.failure) }, [FOLDER]);
    await startQuickScan(page);
    await page.locator('[data-scan-failure]').waitFor();
    const alert = await text(page, '[data-scan-failure] .alert');
    assert.ok(alert.startsWith(scenario.title), `${scenario.name}: ${alert}`);
    assert.ok(alert.endsWith(`Error code: ${scenario.code}`), `${scenario.name}: ${alert}`);
    if (scenario.message) assert.ok(alert.includes(scenario.message), scenario.name);
    assert.equal(await page.locator('[data-action="retry-scan"]').count(), scenario.retry ? 1 : 0, scenario.name);
    if (scenario.code === 'approvalCancelled') await screenshot(page, 'native-scan-failure');
    await page.close();
  }
});

test('the helper offer ends in a toast, since this build has no helper', { skip }, async () => {
  const page = await open({
    start_scan: fail({ code: 'permissionDenied', message: 'The privileged helper is not enabled in Login Items', retryable: true }),
    register_macos_helper: fail('This build does not include the signed macOS recovery helper'),
  }, [FOLDER]);
  await startQuickScan(page);
  await page.click('[data-action="enable-macos-helper"]');
  await waitForToast(page, 'The recovery helper could not be enabled.');
  assert.deepEqual(await calls(page, 'register_macos_helper'), [{}]);
  assert.deepEqual(await calls(page, 'open_macos_login_items_settings'), []);
  assert.equal(await page.locator('[data-action="enable-macos-helper"]').isDisabled(), false);
});

test('retrying a failed start starts again with the same source', { skip }, async () => {
  const page = await open({ start_scan: [fail('Temporary failure'), ok('scan-2')] }, [FOLDER]);
  await startQuickScan(page);
  await page.locator('[data-scan-failure]').waitFor();
  await page.click('[data-action="retry-scan"]');
  await until(page, () => window.__fakeHost.callsOf('start_scan').length === 2);
  const [first, second] = await calls(page, 'start_scan');
  assert.deepEqual(second, first);
  await page.locator('[data-scan-screen]').waitFor();
});

test('a completion without its summary asks for it; when that fails the scan screen says so', { skip }, async () => {
  const page = await open({ start_scan: [ok('scan-A'), ok('scan-B')], get_scan_summary: [ok(jobSummary({ id: 'scan-A', itemCount: 9 })), fail('Recovery job was not found')] }, [FOLDER, FOLDER]);
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await emit(page, 'scan-complete', { jobId: 'scan-A', summary: null, warnings: ['Skipped 2 unreadable folders'], error: null });
  await page.locator('.results-screen').waitFor();
  assert.deepEqual(await calls(page, 'get_scan_summary'), [{ jobId: 'scan-A' }]);
  assert.match(await text(page, '.results-screen .alert'), /This scan completed with limited results\s+Skipped 2 unreadable folders/);

  await page.click('[data-action="new-scan"]');
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await emit(page, 'scan-complete', { jobId: 'scan-B', summary: null, warnings: [], error: null });
  await waitForToast(page, 'Recovery job was not found');
  await page.locator('[data-scan-failure]').waitFor();
});

test('stop answers: a refused stop is reported, a late answer after the end is not', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-A'), cancel_scan: [ok(false), 'hold'] }, [FOLDER]);
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await confirmStop(page);
  await waitForToast(page, 'The scan is already finishing and could not be canceled.');
  await until(page, () => document.querySelector('[data-action="cancel-scan"]').textContent === 'Cancel scan');

  await confirmStop(page);
  await waitForCall(page, 'cancel_scan', 2);
  await emit(page, 'scan-complete', completion('scan-A', { itemCount: 1 }));
  await page.locator('.results-screen').waitFor();
  await answer(page, 'cancel_scan', ok(false));
  await settled(page);
  assert.equal((await toasts(page)).filter((t) => t.includes('already finishing')).length, 1);
});

test('a scan that ends while the stop question is open closes the question', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-A') }, [FOLDER]);
  await startQuickScan(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await page.click('[data-action="cancel-scan"]');
  await page.locator('.modal').waitFor();
  await emit(page, 'scan-complete', completion('scan-A', { itemCount: 2 }));
  await page.locator('.results-screen').waitFor();
  assert.equal(await page.locator('.modal').count(), 0);
  assert.deepEqual(await calls(page, 'cancel_scan'), []);
});

test('what appears because of the last action is brought into view', { skip }, async () => {
  const backup = { id: 'macos:volume:22222222222222222222222222222222', physicalDeviceId: 'macos:device:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', label: 'BACKUP', mountPoint: '/Volumes/BACKUP', mountPoints: ['/Volumes/BACKUP'] };
  const images = { ...backup, id: 'macos:volume:33333333333333333333333333333333', label: 'IMAGES', mountPoint: '/Volumes/IMAGES', mountPoints: ['/Volumes/IMAGES'] };
  const page = await open({
    start_scan: ok('scan-D'),
    resolve_source_volume: [
      ok(resolved('/Volumes/BACKUP/work', backup, 200 * GB)), ok(resolved('/Volumes/IMAGES/img', images, 200 * GB)),
      ok(resolved('/Volumes/CARD/out')),
    ],
  }, ['/Volumes/BACKUP/work', '/Volumes/IMAGES/img', '/Volumes/CARD/out']);
  // A short window, in which what follows the drive list starts below the fold.
  await page.setViewportSize({ width: 1240, height: 560 });
  const inView = (selector) => until(page, (chosen) => {
    const box = document.querySelector(chosen)?.getBoundingClientRect();
    return box && box.top >= 0 && box.bottom <= window.innerHeight + 1;
  }, selector);

  await page.click('[data-action="select-logical-volume"]');
  await inView('.scan-options');
  await screenshot(page, 'native-select-disk-choices');

  await page.click('[data-action="start-scan"]');
  await waitForCall(page, 'start_scan');
  await emit(page, 'scan-complete', { jobId: 'scan-D', summary: null, warnings: [], error: { code: 'io', message: 'Reading stopped', retryable: true } });
  await page.locator('[data-scan-failure]').waitFor();
  await page.click('[data-action="retry-scan"]');
  await until(page, () => document.querySelector('[data-folder-refusal]')?.textContent.includes('/Volumes/CARD/out'));
  await inView('[data-folder-refusal]');
  await screenshot(page, 'native-retry-refusal');
  assert.deepEqual(page.errors, []);
});

test('working folders of an image-first deep scan are checked before anything starts', { skip }, () => withOwnBrowser(async (own) => {
  const other = { id: 'macos:volume:22222222222222222222222222222222', physicalDeviceId: 'macos:device:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', label: 'BACKUP', mountPoint: '/Volumes/BACKUP', mountPoints: ['/Volumes/BACKUP'] };
  const third = { ...other, id: 'macos:volume:33333333333333333333333333333333', label: 'IMAGES', mountPoint: '/Volumes/IMAGES', mountPoints: ['/Volumes/IMAGES'] };
  const page = await open({
    start_scan: ok('scan-D'),
    resolve_source_volume: [
      ok(resolved('/Volumes/CARD/out')),
      ok(resolved('/Volumes/BACKUP/work', other, 200 * GB)),
      ok(resolved('/Volumes/BACKUP/images', other, 60 * GB)),
      ok(resolved('/Volumes/IMAGES/img', third, 40 * GB)),
    ],
  }, ['/Volumes/CARD/out', '/Volumes/BACKUP/work', '/Volumes/BACKUP/images', '/Volumes/IMAGES/img'], own);
  await page.clock.install();  // the page's timers run as usual until the test moves them on
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="deep"]').isChecked(), true);
  // Before any dialog opens, the page says why two folders are asked for and how much each needs.
  assert.equal(await text(page, '[data-folders-note]'), 'You’ll choose two folders on other drives First where the recovered files should be saved (up to 32 GB free), then a drive for the resumable source image, a copy of the whole source that lets an interrupted scan continue (32 GB free, or 64 GB on the same drive as the recovered files).');

  // A refusal names the folder the person chose, and stays beside the start until another is chosen.
  const refusal = () => text(page, '[data-folder-refusal]');
  await page.click('[data-action="start-scan"]');
  await until(page, () => document.querySelector('[data-folder-refusal]'));
  assert.equal(await refusal(), 'This recovery destination can’t be used Choose a folder for the recovered files on a different drive from the source. /Volumes/CARD/out');
  await until(page, () => !document.querySelector('[data-action="start-scan"]').disabled);
  await page.clock.runFor(4500);  // past the time a toast shows
  assert.equal(await refusal(), 'This recovery destination can’t be used Choose a folder for the recovered files on a different drive from the source. /Volumes/CARD/out');
  assert.deepEqual(await toasts(page), []);

  await page.click('[data-action="start-scan"]');
  await until(page, () => document.querySelector('[data-folder-refusal]')?.textContent.includes('/Volumes/BACKUP/images'));
  assert.equal(await refusal(), 'This image workspace can’t be used This workspace needs 64 GB free for the source image, recovered files, checkpoint map, and safety reserve. /Volumes/BACKUP/images');
  await screenshot(page, 'native-folder-refused');
  await until(page, () => !document.querySelector('[data-action="start-scan"]').disabled);

  // The working folder is kept; only the image workspace is asked for again.
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  const titles = await page.evaluate(() => window.__fakeHost.dialogCalls.map((options) => options.title));
  assert.deepEqual(titles, [
    'Choose where recovered files should be saved',
    'Choose where recovered files should be saved',
    'Choose a drive for the resumable source image',
    'Choose a drive for the resumable source image',
  ]);
  assert.deepEqual(await calls(page, 'start_scan'), [{ request: {
    source: { kind: 'logicalVolume', volumeId: volume().id, selectionToken: volume().selectionToken },
    scanKind: 'deep',
    outputPath: '/Volumes/BACKUP/work',
    imageWorkspacePath: '/Volumes/IMAGES/img',
    acknowledgeSystemVolumeRisk: false,
    acknowledgeUnknownEncryptionWholeMediaCarve: false,
  } }]);
}));

test('a refresh that finds another attachment of the chosen volume blocks the start', { skip }, async () => {
  const page = await open({
    list_recovery_sources: [ok([device()]), ok([device({ volumes: [volume({ selectionToken: 'b'.repeat(64) })] })])],
  });
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('[data-action="start-scan"]').isDisabled(), false);
  await page.click('[data-action="refresh-devices"]');
  await page.locator('.inventory .alert', { hasText: 'The connected device is not the one you selected' }).waitFor();
  assert.equal(await page.locator('[data-action="start-scan"]').isDisabled(), true);
  assert.equal(await text(page, '.start-row .muted'), 'Select the newly detected attachment before continuing.');
  await page.click('[data-action="select-logical-volume"]');
  assert.equal(await page.locator('[data-action="start-scan"]').isDisabled(), false);
});

test('history: reopen and resume', { skip }, async () => {
  const folderJob = jobSummary({ id: 'scan-F', sourcePath: '/Volumes/CARD/DCIM', itemCount: 3 });
  const pausedJob = jobSummary({
    id: 'scan-P', sourcePath: '/Volumes/Photos', sourceKind: 'device', status: 'failed', itemCount: 0,
    errorMessage: 'Oskavel closed before this operation finished. Reopen the job to review durable results or retry recovery.',
    acquisitionStatus: 'paused', acquisitionRecoveredBytes: 25 * GB, acquisitionUnreadableBytes: 5 * GB, acquisitionPendingBytes: 70 * GB,
    acquisitionResumeAvailable: true,
  });
  const analysisJob = jobSummary({ id: 'scan-A', sourcePath: '', sourceKind: 'filesystem', itemCount: 4 });
  const page = await open({
    list_scan_jobs: [ok([folderJob, pausedJob, analysisJob]), ok([folderJob, pausedJob, analysisJob])],
    resume_scan: fail('Command resume_scan not found'),
  });
  await until(page, () => document.querySelectorAll('.history-entry').length === 3);
  const entry = (id) => page.locator(`.history-entry[data-job-id="${id}"]`);
  assert.match(await entry('scan-P').innerText(), /30 GB of 100 GB safely checkpointed/);
  assert.equal(await entry('scan-P').locator('[data-action="resume-job"]').innerText(), 'Resume imaging');
  assert.equal(await entry('scan-P').locator('[data-action="reopen-job"]').isDisabled(), true);
  assert.equal(await entry('scan-A').locator('strong').innerText(), 'Recovery job');
  assert.equal(await entry('scan-A').locator('[data-action="reopen-job"]').isDisabled(), true);

  await entry('scan-F').locator('[data-action="reopen-job"]').click();
  await page.locator('.results-screen').waitFor();
  assert.equal(await text(page, '.results-screen .lead'), '3 files were found in total.');
  await page.click('[data-action="new-scan"]');
  await until(page, () => window.__fakeHost.callsOf('list_scan_jobs').length === 2 && document.querySelectorAll('.history-entry').length === 3);

  await entry('scan-P').locator('[data-action="resume-job"]').click();
  await page.locator('[data-scan-screen], [data-scan-failure]').first().waitFor();
  assert.deepEqual(await waitForCall(page, 'resume_scan'), [{ jobId: 'scan-P' }]);
  await page.locator('[data-scan-failure]').waitFor();
  assert.match(await text(page, '[data-scan-failure] .alert'), /Command resume_scan not found\s+Error code: sourceUnavailable/);
  await page.click('[data-action="back-source"]');
  await page.locator('.history-entry').first().waitFor();
});

test('a reloaded page comes back to its running job even when the job ends while the page loads', { skip }, async () => {
  const deep = { sourceKind: 'disk_image', sourcePath: '/Volumes/Images/card.img', workingOutputPath: '/Volumes/B/Oskavel Scan R' };
  // `endWhile`: the reply held while the end is sent, or null when it was sent before the page listened.
  const cases = [
    {
      name: 'nothing found, the end heard before the devices reply',
      job: {},
      found: 0,
      endWhile: 'list_recovery_sources',
      settled: '.source-screen',
    },
    {
      name: 'files found, the end sent before the page listened',
      job: {},
      found: 3,
      endWhile: null,
      settled: '.results-screen',
    },
    {
      name: 'a deep scan’s files found, the end heard between the history and devices replies',
      job: deep,
      found: 3,
      endWhile: 'list_recovery_sources',
      settled: '.results-screen [data-action="keep-everything"]',
    },
    {
      name: 'a deep scan’s files found, the end heard before the history reply, which predates it',
      job: deep,
      found: 3,
      endWhile: 'list_scan_jobs',
      settled: '.results-screen [data-action="keep-everything"]',
    },
  ];
  for (const { name, job, found, endWhile, settled } of cases) {
    const running = jobSummary({ id: 'scan-R', status: 'scanning', itemCount: 0, finishedAtMs: null, ...job });
    const ended = jobSummary({ id: 'scan-R', itemCount: found, ...job });
    // The first list predates the end; the page reads the job again once it follows it.
    const page = await reloadAtRunningJob(browser, {
      running,
      later: ended,
      endWhile,
      end: (on) => emit(on, 'scan-complete', completion('scan-R', { itemCount: found, ...job })),
      replies: START_REPLIES,
    });
    await page.locator(settled).waitFor();
    assert.equal(await page.locator('[data-scan-screen]').count(), 0, name);
    if (found > 0) assert.deepEqual((await waitForCall(page, 'list_scan_results')).map(({ request }) => request.jobId), ['scan-R'], name);
    assert.equal((await calls(page, 'list_scan_jobs')).length, 2, name);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test('history: a removal is asked in the page’s own modal and sent once when confirmed', { skip }, async () => {
  const folderJob = jobSummary({ id: 'scan-F', sourcePath: '/Volumes/CARD/DCIM', itemCount: 3 });
  const pausedJob = jobSummary({
    id: 'scan-P', sourcePath: '/Volumes/Photos', sourceKind: 'device', status: 'failed', itemCount: 0,
    acquisitionStatus: 'paused', acquisitionRecoveredBytes: 25 * GB, acquisitionUnreadableBytes: 5 * GB, acquisitionPendingBytes: 70 * GB,
    acquisitionResumeAvailable: true,
  });
  const page = await open({
    list_scan_jobs: ok([folderJob, pausedJob]),
    delete_scan_job: [ok(true), fail('catalog job not found: scan-F')],
  });
  // The window answers no browser dialog; one asked would stand in the way of the removal.
  const browserDialogs = [];
  page.on('dialog', (dialog) => { browserDialogs.push(dialog.message()); dialog.dismiss(); });
  await until(page, () => document.querySelectorAll('.history-entry').length === 2);
  const entry = (id) => page.locator(`.history-entry[data-job-id="${id}"]`);
  const focused = () => page.evaluate(() => {
    const element = document.activeElement;
    return [element?.dataset.action, element?.closest('.history-entry')?.dataset.jobId].filter(Boolean).join(' ');
  });
  const ask = async (id) => {
    await entry(id).locator('[data-action="delete-job"]').click();
    await until(page, () => document.activeElement?.dataset.action === 'dismiss-modal');
    return `${await text(page, '.modal h2')} ${await text(page, '.modal p')}`;
  };

  assert.equal(await ask('scan-P'), 'Remove Photos from local history? Its backend-created source image and checkpoint will also be permanently removed. Recovered files will not be deleted.');
  assert.equal(await text(page, '[data-action="dismiss-modal"]'), 'Keep in history');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'confirm-delete-job');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'dismiss-modal', 'Tab on the last button moves to the first');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'confirm-delete-job');
  await screenshot(page, 'native-history-remove');

  const declines = [
    ['Escape', () => page.keyboard.press('Escape')],
    ['Keep in history', () => page.click('[data-action="dismiss-modal"]')],
    ['a click beside the panel', () => page.mouse.click(5, 400)],
  ];
  for (const [name, decline] of declines) {
    if (name !== 'Escape') await ask('scan-P');
    await decline();
    await page.locator('.modal').waitFor({ state: 'detached' });
    assert.equal(await focused(), 'delete-job scan-P', `${name}: the focus returns to the entry's Remove button`);
  }
  await settled(page);
  assert.deepEqual(await calls(page, 'delete_scan_job'), [], 'a declined question removes nothing');
  assert.equal(await page.locator('.history-entry').count(), 2);

  await ask('scan-P');
  await page.click('[data-action="confirm-delete-job"]');
  await until(page, () => document.querySelectorAll('.history-entry').length === 1);
  assert.equal(await page.locator('.modal').count(), 0);

  assert.equal(await ask('scan-F'), 'Remove DCIM from local history? Recovered files will not be deleted.');
  await page.click('[data-action="confirm-delete-job"]');
  await waitForToast(page, 'The history entry could not be removed.');
  assert.equal(await page.locator('.history-entry').count(), 1, 'an entry the catalog kept stays listed');
  assert.deepEqual(await calls(page, 'delete_scan_job'), [{ jobId: 'scan-P' }, { jobId: 'scan-F' }]);
  assert.deepEqual(browserDialogs, []);
  assert.deepEqual(page.errors, []);
});

test('a resumed acquisition starts its dial at its checkpoint', { skip }, async () => {
  const paused = jobSummary({
    id: 'scan-P', sourceKind: 'device', status: 'cancelled', itemCount: 0, acquisitionStatus: 'paused',
    acquisitionRecoveredBytes: 30 * GB, acquisitionUnreadableBytes: 0, acquisitionPendingBytes: 70 * GB, acquisitionResumeAvailable: true,
  });
  const page = await open({ list_scan_jobs: ok([paused]), resume_scan: 'hold' });
  await page.locator('[data-action="resume-job"]').click();
  await page.locator('[data-scan-screen]').waitFor();
  assert.equal(await dialPercent(page), '15%');
  assert.equal(await text(page, '[data-ref="path"]'), 'Verifying the reconnected source and acquisition checkpoint…');
  await answer(page, 'resume_scan', ok({ jobId: 'scan-P' }));
  await emit(page, 'scan-progress', progress('scan-P', { phase: 'Copying the source image', processedBytes: 40 * GB, totalBytes: 200 * GB }));
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '20%');
});

test('history that cannot be loaded says so and keeps the start usable', { skip }, async () => {
  const page = await open({ list_scan_jobs: fail('Recovery catalog is unavailable') });
  await page.locator('.history .alert').waitFor();
  assert.equal(await text(page, '.history .alert'), 'History could not be loaded Local job history is unavailable.');
});
