// Lost partitions inside a fake window: following the analysis, reading its report, the undelete's
// folder checks and workspace reselection, and which undelete's events the page takes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserMissing, launchBrowser, screenshot, withOwnBrowser } from '../support/browser.mjs';
import {
  answer, calls, content, emit, openNative, reloadAtRunningJob, settled, text, toasts, until, waitForCall, waitForToast,
} from '../support/page.mjs';
import { APP_STATUS, GB, device, fail, jobSummary, ok, resolved } from '../support/records.mjs';

const skip = browserMissing() ?? false;
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const IMAGE = '/Users/me/card.img';
const BACKUP = {
  id: 'macos:volume:22222222222222222222222222222222', physicalDeviceId: 'macos:device:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb',
  label: 'BACKUP', mountPoint: '/Volumes/BACKUP', mountPoints: ['/Volumes/BACKUP'],
};
const NTFS = { id: 'p-ntfs', filesystem: 'NTFS', label: 'DATA', confidence: 'medium', undeleteSupported: true, byteLength: 2 * GB, status: 'primary' };

async function open(replies = {}, dialogAnswers = [], on = browser) {
  const page = await openNative(on, {
    replies: { get_app_status: ok(APP_STATUS), list_recovery_sources: ok([device()]), list_scan_jobs: ok([]), ...replies },
    dialogAnswers,
  });
  await page.locator('.device-card').first().waitFor();
  return page;
}

async function analyseImage(page) {
  await page.click('[data-action="choose-image"]');
  await page.locator('.chosen').waitFor();
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  return (await waitForCall(page, 'start_filesystem_analysis')).at(-1);
}

function report(overrides = {}) {
  return { status: 'completed', detectedPartitionTable: 'GPT', sectorSize: 512, diagnostics: [], candidates: [NTFS], ...overrides };
}

async function openPartitions(page, jobId, overrides) {
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]')?.disabled);
  await emit(page, 'filesystem-complete', { jobId, report: report(overrides), error: null });
  await page.locator('.partitions-screen').waitFor();
}

const line = (page) => text(page, '[data-ref="undelete-line"]');

test('an analysis is followed to its report, and the report is read as the native side may send it', { skip }, async () => {
  const page = await open({ start_filesystem_analysis: ok('fs-1') }, [IMAGE]);
  assert.deepEqual(await analyseImage(page), { request: { source: { kind: 'diskImage', path: IMAGE }, acknowledgeSystemVolumeRisk: false, thorough: true } });
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);

  await emit(page, 'filesystem-progress', { jobId: 'fs-1', phase: 'analysis', message: 'Reading the partition table' });
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '45%');
  assert.equal(await text(page, '[data-ref="path"]'), 'Reading the partition table');
  await emit(page, 'filesystem-progress', { jobId: 'fs-other', phase: 'complete', message: 'Another job' });
  await emit(page, 'filesystem-complete', { jobId: 'fs-other', report: report(), error: null });
  await emit(page, 'filesystem-progress', { jobId: 'fs-1', phase: 'complete', message: '' });
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '100%');
  assert.equal(await text(page, '[data-ref="remaining"]'), 'Finishing…');
  assert.equal(await text(page, '[data-ref="path"]'), 'Analyzing partition and filesystem structures');
  assert.equal(await page.locator('[data-scan-screen]').count(), 1, 'another job’s report changes nothing');

  await emit(page, 'filesystem-complete', { jobId: 'fs-1', error: null, report: {
    status: 'running',
    detectedPartitionTable: '',
    diagnostics: ['Sector 63 unreadable', 'Backup table missing'],
    candidates: [{ ...NTFS, confidence: 'HIGH', undeleteSupported: 'true' }, { filesystem: 'FAT16', byteLength: 0 }],
  } });
  await page.locator('.partitions-screen').waitFor();
  assert.equal(await text(page, '.partitions-screen h1'), '2 possible partitions found');
  assert.equal(await text(page, '.partitions-screen .lead'), 'Oskavel found no stated layout without changing the disk image.');
  // The product's own summary over the list; what TestDisk printed below it, closed.
  assert.equal(await text(page, '.partitions-screen .alert.warning'), 'The scan couldn’t finish Only the results confirmed before the scan stopped are shown. Its 2 lines of output are below the list.');
  assert.equal(await page.locator('.engine-details').evaluate((details) => details.open), false);
  assert.equal(await text(page, '.engine-details summary'), 'What TestDisk reported');
  assert.equal(await content(page, '.engine-details pre'), 'Sector 63 unreadable Backup table missing');
  assert.ok(await page.locator('.partitions-layout').evaluate((list) => list.compareDocumentPosition(document.querySelector('.engine-details')) & Node.DOCUMENT_POSITION_FOLLOWING), 'the captured text comes after the list');
  assert.equal(await text(page, '[data-partition="p-ntfs"]'), 'DATA high confidence NTFS · 2.0 GB · primary');
  assert.equal(await text(page, '.partition-detail .metadata'), 'Format NTFS Approximate size 2.0 GB Recovery Deep scan only', 'undelete given as text does not count');
  assert.equal(await text(page, '.partitions-screen .results-footer'), 'NTFS A deep scan may still find recognizable files, but names and folders may be lost. Try a deep scan');

  await page.click('[data-partition="partition-2"]');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.partition), 'partition-2');
  assert.equal(await text(page, '[data-partition="partition-2"]'), 'FAT16 low confidence FAT16 · Unknown size · candidate');
  assert.equal(await text(page, '.partition-recovery'), 'Oskavel can recognize FAT16, but it can’t safely restore its folder structure automatically.');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'native-partitions');

  // A repeated report of the same analysis does not start the screen over.
  await emit(page, 'filesystem-complete', { jobId: 'fs-1', report: report({ candidates: [] }), error: null });
  await settled(page);
  assert.equal(await page.locator('[data-partition]').count(), 2);
  assert.equal(await page.locator('[data-partition="partition-2"]').getAttribute('aria-pressed'), 'true');

  await page.click('[data-action="deep-scan-instead"]');
  await page.locator('.source-screen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="deep"]').isChecked(), true);
  assert.deepEqual(page.errors, []);
});

test('an analysis that is stopped, fails or returns no report', { skip }, async () => {
  const cases = [
    {
      name: 'stopped by the user: its report opens with the stop warning',
      stop: true,
      event: (jobId) => ({ jobId, report: report({ status: 'Cancelled', candidates: [] }), error: null }),
      expect: async (page) => {
        await page.locator('.partitions-screen').waitFor();
        assert.equal(await text(page, '.partitions-screen .alert.warning'), 'The scan was stopped Only the results confirmed before the scan stopped are shown.');
        assert.equal(await text(page, '.partition-list'), 'Possible partitions No coherent partition candidates were found A deep scan may still find recognizable files, but names and folders may be lost.');
        assert.equal(await text(page, '.partition-detail'), 'No candidate selected');
      },
    },
    {
      name: 'an error: the scan failure view',
      event: (jobId) => ({ jobId, report: report(), error: { code: 'sourceUnavailable', message: 'The disk image could not be read', retryable: true } }),
      expect: async (page) => {
        await page.locator('[data-scan-failure]').waitFor();
        assert.match(await text(page, '[data-scan-failure] .alert'), /The disk image could not be read\s+Error code: sourceUnavailable/);
      },
    },
    {
      name: 'no report: the scan failure view',
      event: (jobId) => ({ jobId, report: null, error: null }),
      expect: async (page) => {
        await page.locator('[data-scan-failure]').waitFor();
        assert.match(await text(page, '[data-scan-failure] .alert'), /Filesystem analysis did not return a report\s+Error code: io/);
      },
    },
  ];
  for (const scenario of cases) {
    const page = await open({ start_filesystem_analysis: ok('fs-1'), cancel_filesystem_operation: ok(true) }, [IMAGE]);
    await analyseImage(page);
    await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
    if (scenario.stop) {
      await page.click('[data-action="cancel-scan"]');
      await page.click('[data-action="confirm-cancel-scan"]');
      assert.deepEqual(await waitForCall(page, 'cancel_filesystem_operation'), [{ jobId: 'fs-1' }], scenario.name);
    }
    await emit(page, 'filesystem-complete', scenario.event('fs-1'));
    await scenario.expect(page);
    await page.close();
  }
});

test('a reloaded page comes back to a running analysis: its progress, stop and report are taken', { skip }, async () => {
  const image = { sourceKind: 'filesystem', sourcePath: IMAGE };
  const disk = { sourceKind: 'filesystem-device', sourcePath: device().id };
  const stop = async (page) => {
    await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
    await page.click('[data-action="cancel-scan"]');
    await page.click('[data-action="confirm-cancel-scan"]');
    assert.deepEqual(await waitForCall(page, 'cancel_filesystem_operation'), [{ jobId: 'fs-R' }]);
  };
  // `endWhile`: the reply held while the end is sent, or null when it is sent once the page follows the analysis.
  const cases = [
    {
      name: 'an image’s analysis: its progress and end once the page follows it; its undelete takes a folder on no known disk, as before the reload',
      job: image,
      endWhile: null,
      follow: async (page) => {
        await emit(page, 'filesystem-progress', { jobId: 'fs-R', phase: 'analysis', message: 'Reading the partition table' });
        await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '45%');
        assert.equal(await text(page, '[data-ref="path"]'), 'Reading the partition table');
      },
      then: async (page) => {
        await until(page, () => !document.querySelector('[data-action="recover-partition"]')?.disabled);
        await page.click('[data-action="recover-partition"]');
        assert.deepEqual(await waitForCall(page, 'start_filesystem_undelete'), [{ request: {
          analysisJobId: 'fs-R', candidateId: 'p-ntfs', destinationPath: '/Volumes/NAS/out', acknowledgeSystemVolumeRisk: false,
        } }]);
      },
    },
    { name: 'an image’s analysis, the end heard between the history and devices replies', job: image, endWhile: 'list_recovery_sources' },
    { name: 'an image’s analysis, the end heard before the history reply, which predates it', job: image, endWhile: 'list_scan_jobs' },
    {
      name: 'stopped once followed: the stop goes to the analysis, and its report opens with the stop warning',
      job: image,
      endWhile: null,
      follow: stop,
      end: report({ status: 'cancelled' }),
      then: async (page) => {
        assert.equal(await text(page, '.partitions-screen .alert.warning'), 'The scan was stopped Only the results confirmed before the scan stopped are shown.');
      },
    },
    {
      name: 'a live disk’s analysis: its undelete takes only a folder on a known disk, as before the reload',
      job: disk,
      endWhile: null,
      then: async (page) => {
        await until(page, () => !document.querySelector('[data-action="recover-partition"]')?.disabled);
        await page.click('[data-action="recover-partition"]');
        await until(page, () => document.querySelector('[data-folder-refusal]'));
        assert.equal(await text(page, '[data-folder-refusal]'), 'This recovery destination can’t be used Oskavel could not verify which physical disk contains that destination. Choose a folder on a different connected disk.');
        await settled(page);
        assert.deepEqual(await calls(page, 'start_filesystem_undelete'), []);
      },
    },
  ];
  for (const { name, job, endWhile, follow, end = report(), then } of cases) {
    const running = jobSummary({ id: 'fs-R', status: 'scanning', itemCount: 0, finishedAtMs: null, ...job });
    const ended = jobSummary({ id: 'fs-R', itemCount: 0, ...job });
    const complete = (on) => emit(on, 'filesystem-complete', { jobId: 'fs-R', report: end, error: null });
    const page = await reloadAtRunningJob(browser, {
      running,
      later: endWhile ? ended : running,
      endWhile,
      end: complete,
      replies: {
        get_app_status: ok(APP_STATUS),
        cancel_filesystem_operation: ok(true),
        resolve_source_volume: ok(resolved('/Volumes/NAS/out', { physicalDeviceId: null })),
        start_filesystem_undelete: ok('fsr-R'),
      },
      dialogAnswers: ['/Volumes/NAS/out'],
    });
    if (!endWhile) {
      await page.locator('[data-scan-screen]').waitFor();
      assert.equal(await text(page, '[data-ref="title"]'), 'Looking for lost folders', name);
      await follow?.(page);
      await complete(page);
    }
    await page.locator('.partitions-screen').waitFor();
    assert.equal(await page.locator('[data-partition="p-ntfs"]').count(), 1, name);
    await then?.(page);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test('undelete from a live volume: the folder checks, one workspace reselection, the exact requests', { skip }, () => withOwnBrowser(async (own) => {
  const rescued = '/Volumes/BACKUP/rescued';
  const lost = { code: 'workspaceUnavailable', message: 'The analysis workspace is no longer available.', retryable: true };
  const page = await open({
    start_filesystem_analysis: ok('fs-1'),
    start_filesystem_undelete: [fail(lost), fail(lost), ok('fsr-1')],
    resolve_source_volume: [
      ok(resolved('/Volumes/BACKUP/work', BACKUP)),
      ok(resolved('/Volumes/CARD/low', {}, 60_000_000)),
      ok(resolved('/Volumes/CARD/out')),
      ok(resolved(rescued, BACKUP)),
      ok(resolved('/Volumes/CARD/work')),
      ok(resolved(rescued, BACKUP)),
      ok(resolved('/Volumes/BACKUP/work2', BACKUP)),
    ],
  }, ['/Volumes/BACKUP/work', '/Volumes/CARD/low', '/Volumes/CARD/out', rescued, '/Volumes/CARD/work', rescued, '/Volumes/BACKUP/work2'], own);
  await page.clock.install();  // the page's timers run as usual until the test moves them on
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  await page.check('input[name="scan-kind"][value="filesystem"]');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  assert.equal((await waitForCall(page, 'start_filesystem_analysis'))[0].request.workspacePath, '/Volumes/BACKUP/work');
  await openPartitions(page, 'fs-1');
  assert.equal(await text(page, '.partitions-screen .lead'), 'Oskavel found a GPT layout without changing the source disk.');
  const recover = async () => {
    await until(page, () => !document.querySelector('[data-action="recover-partition"]')?.disabled);
    await page.click('[data-action="recover-partition"]');
  };

  // 60,000,000 free bytes on the source: the reserve is refused before the source is.
  // Each refusal stays beside the choice until another folder is chosen.
  const refusal = () => text(page, '[data-folder-refusal]');
  await recover();
  await until(page, () => document.querySelector('[data-folder-refusal]'));
  assert.equal(await refusal(), 'This recovery destination can’t be used Keep at least 67 MB free for recovery. /Volumes/CARD/low');
  await page.clock.runFor(4500);  // past the time a toast shows
  assert.equal(await refusal(), 'This recovery destination can’t be used Keep at least 67 MB free for recovery. /Volumes/CARD/low', 'no toast that fades');
  await recover();
  await until(page, () => document.querySelector('[data-folder-refusal]')?.textContent.includes('/Volumes/CARD/out'));
  assert.equal(await refusal(), 'This recovery destination can’t be used Choose a recovery folder on a different drive from the source volume. /Volumes/CARD/out');
  assert.deepEqual(await calls(page, 'start_filesystem_undelete'), []);

  // The workspace is gone: chosen again once; one on the source is refused.
  await recover();
  await waitForToast(page, 'The analysis workspace is no longer available. Reselect the original analysis workspace.');
  await until(page, () => document.querySelector('[data-folder-refusal]')?.textContent.includes('/Volumes/CARD/work'));
  assert.equal(await refusal(), 'This working folder can’t be used Choose the original analysis workspace on a verified drive different from the source. /Volumes/CARD/work');
  await page.locator('.partitions-screen').waitFor();
  await recover();
  await page.locator('[data-undelete-screen]').waitFor();
  await until(page, () => window.__fakeHost.callsOf('start_filesystem_undelete').length === 3);
  const request = (workspacePath) => ({ request: {
    analysisJobId: 'fs-1', candidateId: 'p-ntfs', destinationPath: rescued, workspacePath, acknowledgeSystemVolumeRisk: false,
  } });
  assert.deepEqual(await calls(page, 'start_filesystem_undelete'), [
    request('/Volumes/BACKUP/work'), request('/Volumes/BACKUP/work'), request('/Volumes/BACKUP/work2'),
  ]);
  const titles = await page.evaluate(() => window.__fakeHost.dialogCalls.map((options) => options.title));
  assert.deepEqual(titles.slice(1), [
    'Choose where recovered files should be saved', 'Choose where recovered files should be saved',
    'Choose where recovered files should be saved', 'Choose a working folder on another drive',
    'Choose where recovered files should be saved', 'Choose a working folder on another drive',
  ]);

  assert.equal(await text(page, '.recovering-card'), 'Preparing the separate recovery destination Working The source won’t be changed Destination: rescued');
  await emit(page, 'filesystem-progress', { jobId: 'fsr-1', phase: 'undelete' });
  await until(page, () => document.querySelector('[data-ref="undelete-line"]').textContent === 'Examining deleted filesystem records…');
  await emit(page, 'filesystem-progress', { jobId: 'fsr-1', phase: 'undelete', message: 'Copying $MFT record 4211' });
  await until(page, () => document.querySelector('[data-ref="undelete-line"]').textContent === 'Copying $MFT record 4211');
  await screenshot(page, 'native-undeleting');
  await emit(page, 'filesystem-recovery-complete', {
    jobId: 'fsr-1', analysisJobId: 'fs-1', destination: '/Volumes/BACKUP/rescued/Oskavel Recovery fsr-1', cancelled: false,
    warnings: ['2 files had unreadable clusters', 'One name was shortened'], error: null,
  });
  await page.locator('.success-screen').waitFor();
  assert.equal(await text(page, '.success-screen .lead'), 'Oskavel saved the copies without changing the source disk.');
  assert.equal(await text(page, '.success-screen .alert'), 'Some files need attention 2 files had unreadable clusters · One name was shortened');
  assert.equal(await text(page, '.success-screen .destination-card'), 'rescued /Volumes/BACKUP/rescued/Oskavel Recovery fsr-1');
  await screenshot(page, 'native-undelete-success');
  assert.deepEqual(page.errors, []);
}));

test('an analysis workspace chosen again that takes no file is refused beside the choice, and nothing is sent with it', { skip }, async () => {
  const rescued = '/Volumes/BACKUP/rescued';
  const locked = '/Volumes/BACKUP/locked';
  const lost = { code: 'workspaceUnavailable', message: 'The analysis workspace is no longer available.', retryable: true };
  const takesNoFile = 'Oskavel can’t save files in this folder: Operation not permitted (os error 1). Choose another folder.';
  const page = await open({
    start_filesystem_analysis: ok('fs-1'),
    start_filesystem_undelete: [fail(lost), ok('fsr-1')],
    resolve_source_volume: [
      ok(resolved('/Volumes/BACKUP/work', BACKUP)), ok(resolved(rescued, BACKUP)),
      ok({ ...resolved(locked, BACKUP), writeRefusal: takesNoFile }),
    ],
  }, ['/Volumes/BACKUP/work', rescued, locked]);
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  await page.check('input[name="scan-kind"][value="filesystem"]');
  await page.click('[data-action="start-scan"]');
  await waitForCall(page, 'start_filesystem_analysis');
  await openPartitions(page, 'fs-1');
  await until(page, () => !document.querySelector('[data-action="recover-partition"]')?.disabled);
  await page.click('[data-action="recover-partition"]');
  await waitForToast(page, 'The analysis workspace is no longer available. Reselect the original analysis workspace.');
  await until(page, (path) => document.querySelector('[data-folder-refusal]')?.textContent.includes(path), locked);
  assert.equal(await text(page, '[data-folder-refusal]'), `This working folder can’t be used ${takesNoFile} ${locked}`);
  await page.locator('.partitions-screen').waitFor();
  assert.equal((await calls(page, 'start_filesystem_undelete')).length, 1, 'the refused folder was never sent');
});

test('a start that fails otherwise goes back to the partitions, even on the second attempt', { skip }, async () => {
  const lost = { code: 'workspaceUnavailable', message: 'Workspace gone', retryable: true };
  const cases = [
    ['a native failure shows the fixed text', [fail({ code: 'io', message: 'Disk full' })], 'Filesystem undelete could not start.'],
    ['a second lost workspace is like any failure', [fail(lost), fail(lost)], 'Filesystem undelete could not start.'],
  ];
  for (const [name, replies, toast] of cases) {
    const page = await open({
      start_filesystem_analysis: ok('fs-1'), start_filesystem_undelete: replies,
      resolve_source_volume: ok(resolved('/Volumes/BACKUP/out', BACKUP)),
    }, ['/Volumes/BACKUP/work', '/Volumes/BACKUP/out', '/Volumes/BACKUP/work2']);
    await page.click('[data-action="select-logical-volume"]');
    await page.locator('.chosen').waitFor();
    await page.check('input[name="scan-kind"][value="filesystem"]');
    await page.click('[data-action="start-scan"]');
    await page.locator('[data-scan-screen]').waitFor();
    await openPartitions(page, 'fs-1');
    await page.click('[data-action="recover-partition"]');
    await waitForToast(page, toast);
    await page.locator('.partitions-screen').waitFor();
    await until(page, () => !document.querySelector('[data-action="recover-partition"]').disabled);
    assert.equal((await calls(page, 'start_filesystem_undelete')).length, replies.length, name);
    await page.close();
  }
});

test('only the followed undelete changes the page: a stopped one’s late end never ends the next', { skip }, async () => {
  const page = await open({
    start_filesystem_analysis: [ok('fs-1'), 'hold'],
    start_filesystem_undelete: [ok('fsr-A'), ok('fsr-B'), 'hold'],
    cancel_filesystem_operation: [ok(true), ok(false)],
    resolve_source_volume: ok(resolved('/Volumes/BACKUP/out', BACKUP)),
  }, [IMAGE, '/Volumes/BACKUP/out', '/Volumes/BACKUP/out', '/Volumes/BACKUP/out', IMAGE]);
  await analyseImage(page);
  await openPartitions(page, 'fs-1');
  const undelete = async (count) => {
    await page.click('[data-action="recover-partition"]');
    await page.locator('[data-undelete-screen]').waitFor();
    await waitForCall(page, 'start_filesystem_undelete', count);
  };
  const cancel = async () => {
    await page.click('[data-action="cancel-recovery"]');
    await page.click('[data-action="confirm-cancel-recovery"]');
  };

  await undelete(1);
  await cancel();
  await waitForToast(page, 'Recovery canceled. Files already copied were kept.');
  await page.locator('.partitions-screen').waitFor();
  assert.deepEqual(await calls(page, 'cancel_filesystem_operation'), [{ jobId: 'fsr-A' }]);

  await undelete(2);
  await emit(page, 'filesystem-progress', { jobId: 'fsr-B', phase: 'undelete', message: 'Copying B' });
  await until(page, () => document.querySelector('[data-ref="undelete-line"]')?.textContent === 'Copying B');
  await emit(page, 'filesystem-progress', { jobId: 'fsr-A', phase: 'undelete', message: 'Copying A' });
  await emit(page, 'filesystem-recovery-complete', { jobId: 'fsr-A', analysisJobId: 'fs-1', destination: '/Volumes/BACKUP/out/A', cancelled: true, warnings: [] });
  await emit(page, 'filesystem-recovery-complete', { jobId: 'fsr-A', analysisJobId: 'fs-1', destination: '/Volumes/BACKUP/out/A', cancelled: false, warnings: [] });
  await settled(page);
  assert.equal(await page.locator('[data-undelete-screen]').count(), 1, 'the page stays on B’s progress');
  assert.equal(await line(page), 'Copying B');
  assert.equal((await toasts(page)).filter((toast) => toast.includes('Recovery was canceled')).length, 0);
  await emit(page, 'filesystem-recovery-complete', { jobId: 'fsr-B', analysisJobId: 'fs-1', destination: '/Volumes/BACKUP/out/B', cancelled: false, warnings: [] });
  await page.locator('.success-screen').waitFor();
  assert.equal(await text(page, '.success-screen .destination-card'), 'out /Volumes/BACKUP/out/B');

  // A stop asked before the start replies goes to the job the reply names; a refusal keeps it.
  await page.click('[data-action="back-partitions"]');
  await undelete(3);
  await cancel();
  await settled(page);
  assert.equal((await calls(page, 'cancel_filesystem_operation')).length, 1);
  await answer(page, 'start_filesystem_undelete', ok('fsr-C'));
  await waitForToast(page, 'Recovery is already finishing and could not be canceled.');
  assert.deepEqual((await calls(page, 'cancel_filesystem_operation')).at(-1), { jobId: 'fsr-C' });
  assert.equal(await page.locator('[data-undelete-screen]').count(), 1);
  await emit(page, 'filesystem-recovery-complete', {
    jobId: 'fsr-C', analysisJobId: 'fs-1', destination: '', cancelled: false, warnings: [],
    error: { code: 'sourceUnavailable', message: 'The disk image is no longer available', retryable: true },
  });
  await waitForToast(page, 'The disk image is no longer available');
  await page.locator('.partitions-screen').waitFor();
  await page.click('[data-action="new-scan"]');
  await page.locator('.source-screen').waitFor();

  // The stopped undelete's late progress while the next analysis's start awaits its reply.
  await analyseImage(page);
  await emit(page, 'filesystem-progress', { jobId: 'fsr-A', phase: 'undelete', message: 'Copying A' });
  await settled(page);
  assert.notEqual(await text(page, '[data-ref="path"]'), 'Copying A');
  await answer(page, 'start_filesystem_analysis', ok('fs-2'));
  await emit(page, 'filesystem-progress', { jobId: 'fs-2', phase: 'analysis', message: 'Reading fs-2' });
  await until(page, () => document.querySelector('[data-ref="path"]')?.textContent === 'Reading fs-2');
  assert.deepEqual(page.errors, []);
});

// The administrator prompt of a live analysis and of its undeletes: while it is up, the screen says
// the job waits for approval; how it ended stays on the screen, the system's own words folded away,
// with a way to go on, until the user takes it.
test('the wait for administrator approval is said, and its outcome stays on the screen', { skip }, () => withOwnBrowser(async (own) => {
  const noAgent = {
    code: 'permissionDenied', retryable: true,
    message: "Could not ask the system for administrator approval: no authentication agent is running in your desktop "
      + "session to ask for the administrator's password. Log in to a desktop session that starts one, or start your "
      + "desktop's polkit authentication agent, then try again",
    detail: 'Error creating textual authentication agent: Error opening current controlling terminal for the process '
      + '(`/dev/tty\'): No such device or address',
  };
  const out = '/Volumes/BACKUP/out';
  const page = await open({
    start_filesystem_analysis: [ok('fs-1'), ok('fs-2')],
    start_filesystem_undelete: [ok('fsr-1'), ok('fsr-2'), ok('fsr-3'), ok('fsr-4')],
    resolve_source_volume: ok(resolved(out, BACKUP)),
  }, Array(6).fill(out), own);
  await page.clock.install();  // the page's timers run as usual until the test moves them on
  const pastToasts = () => page.clock.runFor(6000);
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  await page.check('input[name="scan-kind"][value="filesystem"]');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();

  // The analysis while the prompt is up, then its end when no prompt could be shown.
  await emit(page, 'filesystem-progress', { jobId: 'fs-1', phase: 'authorizing', message: 'Administrator access is limited to read-only partition analysis' });
  await until(page, () => document.querySelector('[data-ref="title"]').textContent === 'Waiting for administrator approval');
  assert.equal(await text(page, '[data-ref="detail"]'), 'Approve Oskavel in the system’s administrator prompt to continue. Nothing is read from the source until then.');
  assert.equal(await text(page, '[data-ref="path"]'), 'Administrator access is limited to read-only partition analysis');
  assert.equal(await text(page, '[data-ref="percent"]'), '0%');
  await screenshot(page, 'native-analysis-awaiting-approval');
  await emit(page, 'filesystem-complete', { jobId: 'fs-1', report: null, error: noAgent });
  await page.locator('[data-scan-failure]').waitFor();
  await pastToasts();
  assert.equal(await text(page, '[data-scan-failure] h1'), 'Oskavel didn’t get administrator approval');
  assert.equal(await text(page, '[data-scan-failure] .alert p'), noAgent.message);
  assert.equal(await page.locator('[data-scan-failure] details').getAttribute('open'), null, 'closed until asked for');
  assert.equal(await page.locator('[data-scan-failure] details pre').textContent(), noAgent.detail);
  await page.click('[data-action="retry-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  await emit(page, 'filesystem-progress', { jobId: 'fs-2', phase: 'analysis', message: 'Reading the partition table' });
  await until(page, () => document.querySelector('[data-ref="title"]').textContent === 'Looking for lost folders');
  await openPartitions(page, 'fs-2');

  // Each undelete waits for the prompt; a refusal, a dismissal and no prompt at all each stay.
  const waitSaid = 'Administrator access is limited to copying deleted files elsewhere';
  const endings = [
    ['refused by the system’s policy', {
      code: 'permissionDenied', message: 'Administrator approval was cancelled', retryable: true,
      detail: 'Error executing command as another user: Not authorized\n\nThis incident has been reported.',
    }],
    ['dismissed', {
      code: 'permissionDenied', message: 'Administrator approval was cancelled', retryable: true,
      detail: 'Error executing command as another user: Request dismissed',
    }],
    ['no agent to ask with', noAgent],
  ];
  let job = 0;
  const undeleteAwaitingApproval = async () => {
    job += 1;
    await until(page, () => !document.querySelector('[data-action="recover-partition"]')?.disabled);
    await page.click('[data-action="recover-partition"]');
    await page.locator('[data-undelete-screen]').waitFor();
    await waitForCall(page, 'start_filesystem_undelete', job);
    await emit(page, 'filesystem-progress', { jobId: `fsr-${job}`, phase: 'authorizing', message: waitSaid });
    await until(page, () => document.querySelector('[data-undelete-screen] h1').textContent === 'Waiting for administrator approval');
    assert.equal(await text(page, '.recovering-card'), `${waitSaid} Waiting The source won’t be changed Destination: out`);
  };
  for (const [name, error] of endings) {
    await undeleteAwaitingApproval();
    if (job === 1) await screenshot(page, 'native-undelete-awaiting-approval');
    await emit(page, 'filesystem-recovery-complete', {
      jobId: `fsr-${job}`, analysisJobId: 'fs-2', destination: out, cancelled: false, warnings: [], error,
    });
    await page.locator('.partitions-screen [data-undelete-failure]').waitFor();
    await pastToasts();
    assert.deepEqual(await toasts(page), [], `${name}: the toast is gone`);
    const box = '[data-undelete-failure]';
    assert.equal(await page.locator(box).count(), 1, name);
    assert.equal(await text(page, `${box} strong`), 'Oskavel didn’t get administrator approval', name);
    assert.equal(await text(page, `${box} p`), error.message, name);
    assert.equal(await page.locator(`${box} details pre`).textContent(), error.detail, name);
    assert.equal(await text(page, `${box} .alert > div > p:last-child`), 'The source wasn’t changed. Choose the recovery folder again to try once more.', name);
    assert.equal(await page.locator('[data-action="recover-partition"]').isDisabled(), false, name);
    if (job === 3) await screenshot(page, 'native-undelete-approval-unaskable');
  }

  // Approved: the copy's own words come back, and the kept failure is gone once the next undelete starts.
  await undeleteAwaitingApproval();
  await emit(page, 'filesystem-progress', { jobId: 'fsr-4', phase: 'undelete', message: 'Copying $MFT record 4211' });
  await until(page, () => document.querySelector('[data-undelete-screen] h1').textContent === 'Copying deleted files safely.');
  assert.equal(await text(page, '.recovering-card'), 'Copying $MFT record 4211 Working The source won’t be changed Destination: out');
  await emit(page, 'filesystem-recovery-complete', { jobId: 'fsr-4', analysisJobId: 'fs-2', destination: `${out}/Oskavel Recovery fsr-4`, cancelled: false, warnings: [] });
  await page.locator('.success-screen').waitFor();
  await page.click('[data-action="back-partitions"]');
  await page.locator('.partitions-screen').waitFor();
  assert.equal(await page.locator('[data-undelete-failure]').count(), 0);
  assert.deepEqual(page.errors, []);
}));

test('the candidate chosen stays while the recovery folder is chosen, and any id can be focused', { skip }, async () => {
  const odd = { ...NTFS, id: 'p-two\n"second"\\', label: 'SECOND' };
  const page = await open({
    start_filesystem_analysis: ok('fs-1'), start_filesystem_undelete: ok('fsr-1'),
    resolve_source_volume: 'hold',
  }, [IMAGE, '/Volumes/BACKUP/out']);
  await analyseImage(page);
  await openPartitions(page, 'fs-1', { candidates: [NTFS, odd] });
  const cards = page.locator('[data-partition]');
  await cards.nth(1).click();
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.partition), odd.id);
  await cards.nth(0).click();
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.partition), NTFS.id);

  await page.click('[data-action="recover-partition"]');
  await waitForCall(page, 'resolve_source_volume');
  await cards.nth(1).click();
  assert.equal(await cards.nth(0).getAttribute('aria-pressed'), 'true', 'a click while the dialog is open changes nothing');
  await answer(page, 'resolve_source_volume', ok(resolved('/Volumes/BACKUP/out', BACKUP)));
  await page.locator('[data-undelete-screen]').waitFor();
  assert.equal((await waitForCall(page, 'start_filesystem_undelete'))[0].request.candidateId, NTFS.id);
  assert.deepEqual(page.errors, []);
});

test('two cards that would read alike say what found each', { skip }, async () => {
  const page = await open({ start_filesystem_analysis: ok('fs-1') }, [IMAGE]);
  await analyseImage(page);
  const listed = { ...NTFS, id: 'testdisk:2048:45056', foundBy: 'partition-list' };
  const searched = { ...NTFS, id: 'testdisk:2054:45056', foundBy: 'deep-search', undeleteSupported: false };
  const other = { ...NTFS, id: 'p-other', label: 'OTHER', foundBy: 'deep-search' };
  await openPartitions(page, 'fs-1', { candidates: [listed, searched, other] });
  assert.equal(await text(page, `[data-partition="${listed.id}"] .muted`), 'NTFS · 2.0 GB · primary · In the partition table');
  assert.equal(await text(page, `[data-partition="${searched.id}"] .muted`), 'NTFS · 2.0 GB · primary · Found by deep search');
  assert.equal(await text(page, '[data-partition="p-other"] .muted'), 'NTFS · 2.0 GB · primary');
  assert.deepEqual(page.errors, []);
});

test('an undelete’s end and its history entry tell how many files came back, and where', { skip }, async () => {
  const folder = '/Volumes/BACKUP/out/Oskavel Recovery fsr-1';
  const cases = [
    ['twenty files', 20, 'Your recovered files are ready.', 'out 20 files restored to this folder ' + folder],
    ['one file', 1, 'Your recovered files are ready.', 'out 1 file restored to this folder ' + folder],
    ['none', 0, 'No deleted files were restored.', 'out ' + folder],
    ['an end without a count', undefined, 'Your recovered files are ready.', 'out ' + folder],
  ];
  for (const [name, restoredCount, title, card] of cases) {
    const page = await open({
      start_filesystem_analysis: ok('fs-1'), start_filesystem_undelete: ok('fsr-1'),
      resolve_source_volume: ok(resolved('/Volumes/BACKUP/out', BACKUP)),
    }, [IMAGE, '/Volumes/BACKUP/out']);
    await analyseImage(page);
    await openPartitions(page, 'fs-1', { detectedPartitionTable: 'Unpartitioned' });
    assert.equal(await text(page, '.partitions-screen .lead'), 'Oskavel found an Unpartitioned layout without changing the disk image.');
    await page.click('[data-action="recover-partition"]');
    await waitForCall(page, 'start_filesystem_undelete');
    await emit(page, 'filesystem-recovery-complete', {
      jobId: 'fsr-1', analysisJobId: 'fs-1', destination: folder, cancelled: false, warnings: [], error: null, restoredCount,
    });
    await page.locator('.success-screen').waitFor();
    assert.equal(await text(page, '.success-screen h1'), title, name);
    assert.equal(await text(page, '.success-screen .destination-card'), card, name);
    assert.equal(await page.locator('.success-screen .alert').count(), restoredCount === 0 ? 1 : 0, name);
    if (restoredCount === 20) await screenshot(page, 'native-undelete-count');
    await page.close();
  }

  const analysis = jobSummary({
    id: 'filesystem-1', sourcePath: IMAGE, sourceKind: 'filesystem', itemCount: 0, recoverableCount: 20, finalOutputPath: folder,
  });
  const unused = jobSummary({ id: 'filesystem-2', sourcePath: IMAGE, sourceKind: 'filesystem', itemCount: 0, recoverableCount: 0 });
  const paused = jobSummary({
    id: 'scan-P', sourcePath: '/dev/disk4', sourceKind: 'device', status: 'failed', itemCount: 0, acquisitionStatus: 'paused',
    acquisitionRecoveredBytes: 0, acquisitionUnreadableBytes: 0, acquisitionPendingBytes: 101_000_000, acquisitionResumeAvailable: true,
  });
  const page = await open({ list_scan_jobs: ok([analysis, unused, paused]) });
  await until(page, () => document.querySelectorAll('.history-entry').length === 3);
  const entry = (id) => text(page, `.history-entry[data-job-id="${id}"] .history-text`);
  assert.match(await entry('filesystem-1'), /^card\.img Ready to review · .+ · 20 files restored In \/Volumes\/BACKUP\/out\/Oskavel Recovery fsr-1$/);
  assert.match(await entry('filesystem-2'), / · 0 items$/);
  assert.match(await entry('scan-P'), / 0 B of 101 MB safely checkpointed$/);
  await screenshot(page, 'native-history-restored');
  assert.deepEqual(page.errors, []);
});
