// How scans end, as the page tells it inside a fake window: a failure names what could not be
// used, a scan that stopped early leads with its reason, a stopped or interrupted job says so when
// reopened, the clock keeps going while a scan finishes, and closing the window while work runs
// asks first.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserMissing, launchBrowser, screenshot } from '../support/browser.mjs';
import {
  answer, content, emit, openNative, settled, text, until, waitForCall, waitForToast,
} from '../support/page.mjs';
import {
  APP_STATUS, completion, device, fail, jobSummary, ok, progress, resolved,
} from '../support/records.mjs';

const skip = browserMissing() ?? false;
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const IMAGE = '/Users/me/card.img';
const OUTPUT = '/Volumes/BACKUP/out';
const BACKUP = { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup', label: 'BACKUP', mountPoint: '/Volumes/BACKUP', mountPoints: ['/Volumes/BACKUP'] };

// The window's close is recorded rather than done: the page under test stays open.
const RECORD_CLOSE = 'window.__closed = 0; window.close = () => { window.__closed += 1; };';

async function open(replies = {}, dialogAnswers = []) {
  const page = await openNative(browser, {
    replies: {
      get_app_status: ok(APP_STATUS), list_recovery_sources: ok([device()]), list_scan_jobs: ok([]),
      resolve_source_volume: ok(resolved(OUTPUT, BACKUP)), ...replies,
    },
    dialogAnswers,
  });
  await page.evaluate(RECORD_CLOSE);
  await page.locator('.device-card').first().waitFor();
  return page;
}

/** A deep scan of a disk image into OUTPUT, followed until its start replied. */
async function deepScanOfImage(page) {
  await page.click('[data-action="choose-image"]');
  await page.locator('.chosen').waitFor();
  await page.check('input[name="scan-kind"][value="deep"]');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen], [data-scan-failure]').first().waitFor();
  await waitForCall(page, 'start_scan');
}

/** The window asks the page whether it may close; true when the page keeps it open. */
const askToClose = (page) => page.evaluate(() => {
  const asked = new Event('oskavel-close-requested', { cancelable: true });
  window.dispatchEvent(asked);
  return asked.defaultPrevented;
});

test('a failure names what could not be used: the source, the destination or the data folder', { skip }, async () => {
  const cases = [
    ['the output folder', 'deep', { code: 'io', message: 'Could not create the private output directory: Operation not permitted', retryable: true },
      'Oskavel couldn’t use the recovery destination'],
    ['a disk image’s analysis in the data folder', 'filesystem', { code: 'io', message: 'Could not create the filesystem analysis workspace: Permission denied', retryable: true },
      'Oskavel couldn’t use its data folder'],
    ['the source', 'deep', { code: 'sourceUnavailable', message: 'The selected disk image is not a readable file', retryable: true },
      'Oskavel couldn’t read the source'],
  ];
  for (const [name, kind, failure, title] of cases) {
    const page = await open({ start_scan: fail(failure), start_filesystem_analysis: fail(failure) }, [IMAGE, OUTPUT]);
    await page.click('[data-action="choose-image"]');
    await page.locator('.chosen').waitFor();
    await page.check(`input[name="scan-kind"][value="${kind}"]`);
    await page.click('[data-action="start-scan"]');
    await page.locator('[data-scan-failure]').waitFor();
    assert.equal(await text(page, '[data-scan-failure] h1'), title, name);
    if (kind === 'filesystem') await screenshot(page, 'native-scan-failure-data-folder');
    await page.close();
  }
});

test('a deep scan stopped by a full destination leads with the reason and what was kept, live and reopened; PhotoRec’s screen stays closed below', { skip }, async () => {
  const full = 'The recovery destination does not have enough free space for the next recovered file';
  const kept = `${OUTPUT}/Oskavel Scan 1-00000001`;
  const job = { id: 'scan-D', itemCount: 38, sourceKind: 'disk_image', stopReason: full, workingOutputPath: kept };
  const said = `${full}, so the deep scan stopped early. The files found before it stopped are kept in “${kept}”.`;
  const screen = ['stdout: PhotoRec 7.1, Data Recovery Utility, July 2019', 'stdout: Please select a destination to save the recovered files.', 'stdout: Keys: Arrow keys to select another directory, Q to quit'];
  const alert = `${full} The files found before it stopped are kept in “${kept}”. The file search can’t be continued; a new deep scan searches the whole source again.`;

  const page = await open({ start_scan: ok('scan-D') }, [IMAGE, OUTPUT]);
  await deepScanOfImage(page);
  await emit(page, 'scan-complete', completion('scan-D', job, [said, ...screen]));
  await page.locator('.results-screen').waitFor();
  assert.equal(await content(page, '.results-screen .eyebrow'), 'Scan stopped early');
  assert.equal(await text(page, '[data-scan-outcome] strong'), full);
  assert.equal(await text(page, '[data-scan-outcome] p'), alert.slice(full.length + 1));
  assert.match(await text(page, '.results-screen .lead'), /The scan was stopped before completion\.$/);
  assert.equal(await page.locator('[data-scan-outcome] details').evaluate((details) => details.open), false);
  assert.equal(await text(page, '[data-scan-outcome] summary'), 'What PhotoRec reported');
  assert.equal(await content(page, '[data-scan-outcome] pre'), screen.join(' '));
  await screenshot(page, 'native-deep-scan-stopped-full');
  await page.close();

  // Reopened from the history, where only the job record is left, it says the same.
  const reopened = await open({ list_scan_jobs: ok([jobSummary(job)]), list_scan_results: 'hold', summarize_scan_results: 'hold' });
  await reopened.locator('.history-entry').waitFor();
  await reopened.click('[data-action="reopen-job"]');
  await reopened.locator('.results-screen').waitFor();
  assert.equal(await content(reopened, '.results-screen .eyebrow'), 'Scan stopped early');
  assert.equal(await text(reopened, '[data-scan-outcome]'), alert);
  await reopened.close();
});

test('a reopened job that was stopped or interrupted says so', { skip }, async () => {
  const cases = [
    ['stopped by closing the application', { id: 'scan-C', status: 'cancelled', sourceKind: 'disk_image', itemCount: 12 },
      'Scan stopped', 'This scan was stopped before it finished Only the files found before it stopped are listed. The file search can’t be continued; a new deep scan searches the whole source again.'],
    ['interrupted', { id: 'scan-I', status: 'failed', sourceKind: 'folder', itemCount: 4, errorMessage: 'Oskavel closed before this operation finished. Reopen the job to review durable results or retry recovery.' },
      'Scan stopped', 'This scan didn’t finish Oskavel closed before this operation finished. Reopen the job to review durable results or retry recovery.'],
  ];
  for (const [name, job, eyebrow, alert] of cases) {
    const page = await open({ list_scan_jobs: ok([jobSummary(job)]), list_scan_results: 'hold', summarize_scan_results: 'hold' });
    await page.locator('.history-entry').waitFor();
    await page.click('[data-action="reopen-job"]');
    await page.locator('.results-screen').waitFor();
    assert.equal(await content(page, '.results-screen .eyebrow'), eyebrow, name);
    assert.equal(await text(page, '[data-scan-outcome]'), alert, name);
    assert.match(await text(page, '.results-screen .lead'), /The scan was stopped before completion\.$/, name);
    if (job.status === 'cancelled') await screenshot(page, 'native-reopened-stopped');
    await page.close();
  }
});

test('the clock keeps going while a scan finishes, and no engine’s zero stands for the time left', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-T') }, [IMAGE, OUTPUT]);
  await deepScanOfImage(page);
  await emit(page, 'scan-progress', progress('scan-T', { phase: 'Recovering by file signature', fraction: 96, processedBytes: 96, totalBytes: 100, estimatedRemainingMs: 0 }));
  await until(page, () => document.querySelector('[data-ref="percent"]').textContent === '96%');
  assert.notEqual(await text(page, '[data-ref="remaining"]'), '0s');
  // The elapsed time moves without a progress event.
  const before = await page.locator('[data-ref="elapsed"]').textContent();
  await until(page, (shown) => document.querySelector('[data-ref="elapsed"]').textContent !== shown, before);
});

/** How often the page closed its window, through the host or by itself. */
const closes = (page) => page.evaluate(() => window.__fakeHost.windowCloses() + window.__closed);

test('closing the window during a scan asks the scan’s question, says what is kept and what the stop waits for, and closes once it stopped', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-W'), cancel_scan: 'hold' }, [IMAGE, OUTPUT]);
  // With nothing running the window closes at once.
  assert.equal(await askToClose(page), false);

  await deepScanOfImage(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  await emit(page, 'scan-progress', progress('scan-W', { phase: 'Recovering by file signature', fraction: 40 }));
  assert.equal(await askToClose(page), true);
  await page.locator('.modal').waitFor();
  assert.equal(await text(page, '.modal h2'), 'Stop this scan?');
  assert.equal(await text(page, '.modal p'), 'Closing Oskavel stops the scan. The files found so far stay available to review, but the file search can’t be resumed: a new deep scan starts it again.');
  await screenshot(page, 'native-close-during-scan');

  // Keeping the scan keeps the window.
  await page.click('[data-action="dismiss-modal"]');
  assert.equal(await closes(page), 0);

  assert.equal(await askToClose(page), true);
  await page.click('[data-action="confirm-close-scan"]');
  assert.deepEqual(await waitForCall(page, 'cancel_scan'), [{ jobId: 'scan-W' }]);
  // Until the scan has ended the window says what it waits for, and nothing dismisses that.
  await until(page, () => document.querySelector('.modal h2')?.textContent === 'Stopping the scan before Oskavel closes');
  assert.equal(await text(page, '#modal-text'), 'Waiting for PhotoRec to stop and for the files it found to be saved.');
  assert.match(await text(page, '.modal-status'), /^Oskavel closes by itself once it has stopped \(waiting \d+s\)\. If that takes more than a minute, the window closes anyway and Oskavel finishes stopping it in the background; opening Oskavel again waits until it has\.$/);
  assert.equal(await page.locator('.modal button').count(), 0);
  await screenshot(page, 'native-closing-waits-for-the-scan');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await settled(page);
  assert.equal(await page.locator('.modal h2').innerText(), 'Stopping the scan before Oskavel closes');
  assert.equal(await closes(page), 0, 'the window waits for the scan to stop');
  await answer(page, 'cancel_scan', ok(true));
  await emit(page, 'scan-complete', completion('scan-W', { status: 'cancelled', itemCount: 3, sourceKind: 'disk_image' }));
  await until(page, () => window.__fakeHost.windowCloses() === 1);
  assert.equal(await page.evaluate(() => window.__closed), 0, 'the window was closed through the host');
  assert.deepEqual(page.errors, []);
});

test('a second close while the stop is awaited closes at once', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-S') }, [IMAGE, OUTPUT]);
  await deepScanOfImage(page);
  await until(page, () => !document.querySelector('[data-action="cancel-scan"]').disabled);
  assert.equal(await askToClose(page), true);
  await page.click('[data-action="confirm-close-scan"]');
  await page.locator('.modal-status').waitFor();
  // The native side closes the window itself when the page does not keep it: it stops the scan.
  assert.equal(await askToClose(page), false);
});

test('closing while a live source is imaged says the checkpointed image can be resumed', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-L') }, [OUTPUT, '/Volumes/IMAGES/img']);
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  // Both folders are tried for writing only off the source's disk: a folder picked on the source
  // must not get even a trial file.
  for (const { request } of await waitForCall(page, 'resolve_source_volume', 2)) {
    assert.deepEqual(request, { sourcePath: request.sourcePath, checkWritable: true, sourceDiskId: device().id });
  }
  assert.equal(await askToClose(page), true);
  assert.equal(await text(page, '.modal p'), 'Closing Oskavel stops the scan. The source image copied so far is checkpointed: resume it from Recent recovery jobs when you open Oskavel again.');
  await emit(page, 'scan-progress', progress('scan-L', { phase: 'Creating a safe, resumable source image', fraction: 12, processedBytes: 12, totalBytes: 100 }));
  await page.click('[data-action="confirm-close-scan"]');
  await page.locator('.modal-status').waitFor();
  assert.equal(await text(page, '#modal-text'), 'Waiting for the source image to reach a safe checkpoint and for the source to be put back as it was.');
});

/** Starts the image-first deep scan of the listed device and follows it until its start replied. */
async function imageFirstScan(page) {
  await page.click('[data-action="select-logical-volume"]');
  await page.locator('.chosen').waitFor();
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  await waitForCall(page, 'start_scan');
}

const RESUMABLE = 'Closing Oskavel stops the scan. The source image copied so far is checkpointed: resume it from Recent recovery jobs when you open Oskavel again.';
const NOT_RESUMABLE = 'Closing Oskavel stops the scan. The files found so far stay available to review, but the file search can’t be resumed: a new deep scan starts it again.';
const IF_APPROVED = 'Closing Oskavel stops the scan as soon as the administrator prompt is answered. Nothing has been copied from the source yet: if you approve, the scan can be resumed from Recent recovery jobs when you open Oskavel again; if you cancel, nothing is kept and a new deep scan starts it again.';

test('what closing promises follows the scan’s step: its source image can be resumed until PhotoRec carves it', { skip }, async () => {
  const IMAGING = { phase: 'Creating a safe, resumable source image', fraction: 12, processedBytes: 12, totalBytes: 100 };
  const APPROVAL = { phase: 'Waiting for administrator approval', fraction: 0, processedBytes: 0, totalBytes: 100 };
  const STARTING = { phase: 'Starting PhotoRec', fraction: null, processedBytes: 50, totalBytes: 100 };
  const LIVE = [OUTPUT, '/Volumes/IMAGES/img'];
  const cases = [
    // A declined prompt keeps nothing of a new job.
    ['a live source waiting for the administrator', imageFirstScan, LIVE, [APPROVAL], IF_APPROVED,
      'Waiting for the administrator prompt to be answered: the scan stops as soon as it is.'],
    ['a live source whose imaging the administrator approved', imageFirstScan, LIVE, [APPROVAL, IMAGING], RESUMABLE,
      'Waiting for the source image to reach a safe checkpoint and for the source to be put back as it was.'],
    ['a live source whose image PhotoRec has begun to carve', imageFirstScan, LIVE, [IMAGING, STARTING, IMAGING], NOT_RESUMABLE,
      'Waiting for PhotoRec to stop and for the files it found to be saved.'],
    ['a disk image, before PhotoRec reports', deepScanOfImage, [IMAGE, OUTPUT], [], NOT_RESUMABLE,
      'Waiting for PhotoRec to stop and for the files it found to be saved.'],
  ];
  for (const [name, start, folders, events, promise, waits] of cases) {
    const page = await open({ start_scan: ok('scan-P'), cancel_scan: 'hold' }, folders);
    await start(page);
    for (const event of events) await emit(page, 'scan-progress', progress('scan-P', event));
    await settled(page);
    assert.equal(await askToClose(page), true, name);
    assert.equal(await text(page, '.modal p'), promise, name);
    await page.click('[data-action="confirm-close-scan"]');
    await page.locator('.modal-status').waitFor();
    assert.equal(await text(page, '#modal-text'), waits, name);
    await page.close();
  }

  // The administrator answers while the question is open: the question follows.
  const approving = await open({ start_scan: ok('scan-A') }, LIVE);
  await imageFirstScan(approving);
  await emit(approving, 'scan-progress', progress('scan-A', APPROVAL));
  assert.equal(await askToClose(approving), true);
  assert.equal(await text(approving, '.modal p'), IF_APPROVED);
  await emit(approving, 'scan-progress', progress('scan-A', IMAGING));
  await until(approving, (expected) => document.querySelector('.modal p').textContent === expected, RESUMABLE);
  await approving.close();

  // A job resumed from the history has no source chosen on this page; its image is still its own.
  const paused = jobSummary({ id: 'scan-R', sourceKind: 'device', status: 'cancelled', itemCount: 0, acquisitionStatus: 'paused',
    acquisitionRecoveredBytes: 10, acquisitionUnreadableBytes: 0, acquisitionPendingBytes: 90, acquisitionResumeAvailable: true });
  const page = await open({ list_scan_jobs: ok([paused]), resume_scan: ok('scan-R') });
  await page.locator('[data-action="resume-job"]').click();
  await waitForCall(page, 'resume_scan');
  // Its image stays its own whatever the administrator answers.
  await emit(page, 'scan-progress', progress('scan-R', APPROVAL));
  assert.equal(await askToClose(page), true);
  assert.equal(await text(page, '.modal p'), RESUMABLE);
  await emit(page, 'scan-progress', progress('scan-R', IMAGING));
  // The carving begins while the question is open: the question says so at once.
  await emit(page, 'scan-progress', progress('scan-R', STARTING));
  await until(page, (expected) => document.querySelector('.modal p').textContent === expected, NOT_RESUMABLE);
  await screenshot(page, 'native-close-once-the-carve-began');
});

test('a stop that ends with no resume where one was promised keeps the window open and says so', { skip }, async () => {
  const page = await open({ start_scan: ok('scan-L'), cancel_scan: ok(true) }, [OUTPUT, '/Volumes/IMAGES/img']);
  await imageFirstScan(page);
  await emit(page, 'scan-progress', progress('scan-L', { phase: 'Creating a safe, resumable source image', fraction: 49, processedBytes: 49, totalBytes: 100 }));
  assert.equal(await askToClose(page), true);
  assert.equal(await text(page, '.modal p'), RESUMABLE);
  await page.click('[data-action="confirm-close-scan"]');
  await waitForCall(page, 'cancel_scan');
  // The image was complete and its carve had begun as the stop came.
  await emit(page, 'scan-complete', completion('scan-L', {
    status: 'cancelled', itemCount: 2, sourceKind: 'device', acquisitionStatus: 'completed', acquisitionResumeAvailable: false,
    workingOutputPath: `${OUTPUT}/Oskavel Scan 1-00000001`,
  }));
  await page.locator('.results-screen').waitFor();
  await waitForToast(page, 'Oskavel stayed open: the scan had begun its file search when it stopped, so it can’t be resumed. The files it found are listed here. Close Oskavel again when you are done.');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal(await closes(page), 0);
  // Nothing runs now: the next close closes.
  assert.equal(await askToClose(page), false);

  // Where the history offers the resume as promised, the window closes.
  const kept = await open({ start_scan: ok('scan-K'), cancel_scan: ok(true) }, [OUTPUT, '/Volumes/IMAGES/img']);
  await imageFirstScan(kept);
  assert.equal(await askToClose(kept), true);
  await kept.click('[data-action="confirm-close-scan"]');
  await waitForCall(kept, 'cancel_scan');
  await emit(kept, 'scan-complete', completion('scan-K', {
    status: 'cancelled', itemCount: 0, sourceKind: 'device', acquisitionStatus: 'paused', acquisitionResumeAvailable: true,
  }));
  await until(kept, () => window.__fakeHost.windowCloses() === 1);

  // A scan that was already finishing ends complete, with nothing left to resume: nothing was
  // promised about a finished scan, and the window closes.
  const finished = await open({ start_scan: ok('scan-F'), cancel_scan: ok(false) }, [OUTPUT, '/Volumes/IMAGES/img']);
  await imageFirstScan(finished);
  assert.equal(await askToClose(finished), true);
  await finished.click('[data-action="confirm-close-scan"]');
  await waitForCall(finished, 'cancel_scan');
  await emit(finished, 'scan-complete', completion('scan-F', {
    status: 'ready', itemCount: 2, sourceKind: 'device', acquisitionStatus: 'completed', acquisitionResumeAvailable: false,
  }));
  await until(finished, () => window.__fakeHost.windowCloses() === 1);
});

test('closing while an analysis waits for the administrator says the search stops once the prompt is answered', { skip }, async () => {
  const page = await open({ start_filesystem_analysis: ok('fs-W'), cancel_filesystem_operation: 'hold' }, [IMAGE]);
  await page.click('[data-action="choose-image"]');
  await page.locator('.chosen').waitFor();
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  await waitForCall(page, 'start_filesystem_analysis');
  await emit(page, 'filesystem-progress', { jobId: 'fs-W', phase: 'authorizing', message: 'Administrator access is limited to read-only partition analysis' });
  await until(page, () => document.querySelector('[data-ref="title"]').textContent === 'Waiting for administrator approval');
  assert.equal(await askToClose(page), true);
  await page.click('[data-action="confirm-close-scan"]');
  assert.deepEqual(await waitForCall(page, 'cancel_filesystem_operation'), [{ jobId: 'fs-W' }]);
  await page.locator('.modal-status').waitFor();
  assert.equal(await text(page, '#modal-text'), 'Waiting for the administrator prompt to be answered: the partition search stops as soon as it is.');
  assert.equal(await closes(page), 0);
  assert.deepEqual(page.errors, []);
});
