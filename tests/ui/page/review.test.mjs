// Reviewing and recovering inside a fake window: the page requests and totals, answers that come
// late or out of order, the all-matching selection, previews and the recovery run's ending.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browserMissing, launchBrowser, screenshot, withOwnBrowser } from '../support/browser.mjs';
import {
  answer, calls, openNative, settled, text, toasts, until, waitForCall, waitForToast,
} from '../support/page.mjs';
import { APP_STATUS, GB, device, fail, jobSummary, ok, resolved } from '../support/records.mjs';

const skip = browserMissing() ?? false;
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const JOB = 'scan-F';
const DESTINATION = '/Volumes/BACKUP/Recovered';

/** A result of list_scan_results as the catalog writes it. */
function found(id, overrides = {}) {
  return {
    cursor: 1,
    item: {
      id, sourcePath: `/Volumes/CARD/DCIM/${id}.jpg`, displayName: `${id}.jpg`, extension: 'jpg', formatId: 'jpeg',
      formatName: 'JPEG image', kind: 'still-image', size: 1000, modifiedUnixMs: 1_750_000_000_000, confidence: 'high',
      origin: 'existingFile', previewKind: 'image', recoverable: true, evidence: ['JPEG end marker found'], ...overrides,
    },
    recovery: { state: 'notRequested', error: null, destinationPath: null, attempts: 0, claimedAtMs: null },
  };
}

const pageOf = (results, more = false) => ok({ results, nextCursor: 99, hasMore: more });

/** Opens the window's page with one finished job in history (a folder's unless `job` says) and reopens it. */
async function reopened(replies = {}, dialogAnswers = [DESTINATION], job = {}, on = browser) {
  const page = await openNative(on, {
    replies: {
      get_app_status: ok(APP_STATUS),
      list_recovery_sources: ok([device()]),
      list_scan_jobs: ok([jobSummary({ id: JOB, itemCount: 1234, ...job })]),
      list_scan_results: 'hold',
      summarize_scan_results: 'hold',
      preview_recovery_file: 'hold',
      resolve_source_volume: ok(resolved(DESTINATION, { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup' })),
      ...replies,
    },
    dialogAnswers,
  });
  await page.locator('.history-entry').waitFor();
  await page.click('[data-action="reopen-job"]');
  await page.locator('.results-screen').waitFor();
  return page;
}

const rows = (page) => page.locator('.result-row .row-text strong').allTextContents();

test('pages and totals: the request, grouping by kind, and answers that come too late', { skip }, async () => {
  const page = await reopened();
  assert.deepEqual(await waitForCall(page, 'list_scan_results'), [
    { request: { jobId: JOB, filter: { includeExistingFiles: true }, cursor: 0, limit: 200 } },
  ]);
  assert.equal(await text(page, '.list-body'), 'Loading this page…');
  await answer(page, 'list_scan_results', pageOf([
    found('web', { kind: 'still-image', extension: 'webp' }),
    found('plan', { kind: 'project', extension: 'psd' }),
    found('raw', { kind: 'raw-image', extension: 'nef' }),
    found('note', { kind: 'document', extension: 'txt', previewKind: 'text' }),
  ]));
  await until(page, () => document.querySelectorAll('.result-row').length === 4);
  assert.deepEqual(await page.locator('.result-group h3').allTextContents(), ['Photos 2', 'Documents 1', 'Other 1']);
  assert.deepEqual(await waitForCall(page, 'summarize_scan_results'), [{ request: { jobId: JOB, filter: { includeExistingFiles: true } } }]);
  assert.equal(await text(page, '.results-screen h1'), '4 files shown', 'provisional totals from the page');

  // The tab sends its word; the totals of the earlier filter arrive after it and are dropped.
  await page.click('[data-category="photo"]');
  assert.deepEqual((await waitForCall(page, 'list_scan_results', 2))[1].request.filter, { category: 'photo', includeExistingFiles: true });
  await answer(page, 'summarize_scan_results', ok({ itemCount: 999, recoverableCount: 999, totalBytes: 1 }));
  // Two loads overlap: only the newer one's answer is shown.
  await page.click('[data-category="video"]');
  await waitForCall(page, 'list_scan_results', 3);
  await answer(page, 'list_scan_results', pageOf([]), 1);
  await answer(page, 'list_scan_results', pageOf([found('web')]));
  await until(page, () => document.querySelector('.list-empty')?.textContent.includes('No files match these filters'));
  assert.equal(await text(page, '.results-screen h1'), '0 files shown');
  assert.deepEqual(page.errors, []);
});


test('a reopened deep scan whose carved files are gone says where they were and offers no saving', { skip }, async () => {
  const kept = '/Volumes/Scratch/Oskavel Scan scan-F';
  const gone = {
    code: 'io',
    message: `The files this scan recovered are no longer where it kept them: ${kept}. Reconnect the drive that held that `
      + 'folder and try again, or scan the source again to find the files anew.',
    retryable: true,
  };
  const page = await reopened(
    { list_scan_results: [fail(gone), pageOf([found('after-reconnect', { origin: 'carved' })])], summarize_scan_results: ok({ itemCount: 1, recoverableCount: 1, totalBytes: 1000 }) },
    [],
    { sourceKind: 'disk_image', sourcePath: '/Volumes/Images/card.img', workingOutputPath: kept },
  );
  const box = '.list-body [role="alert"]';
  await page.locator(box).waitFor();
  assert.equal(await text(page, `${box} strong`), 'The found files can’t be shown');
  assert.equal(await text(page, `${box} p`), gone.message);
  assert.equal(await page.locator('.result-row').count(), 0);
  assert.deepEqual(await toasts(page), [], 'said once, in place of the list');
  // Nothing can be saved: neither everything kept nor a destination chosen; what can be done is offered.
  assert.equal(await page.locator('[data-action="keep-everything"]').count(), 0);
  assert.equal(await page.locator('[data-action="continue-destination"]').count(), 0);
  assert.deepEqual(await page.locator(`${box} button`).allTextContents(), ['Try again', 'Choose another source']);
  await screenshot(page, 'native-review-files-gone');

  // Once the drive is back, trying again lists the files, and saving them is offered again.
  await page.click(`${box} [data-action="reload-results"]`);
  await page.locator('.result-row').first().waitFor();
  assert.deepEqual(await rows(page), ['after-reconnect.jpg']);
  assert.equal(await page.locator(box).count(), 0);
  assert.equal(await page.locator('[data-action="keep-everything"]').count(), 1);
  assert.equal(await page.locator('[data-action="continue-destination"]').count(), 1);
  assert.deepEqual(page.errors, []);
});

test('a reopened deep scan with some carved files gone lists them marked, and they cannot be chosen', { skip }, async () => {
  const why = 'This file is no longer in the folder where the scan kept it';
  const missing = { ...found('f0001', { origin: 'carved', recoverable: false }), unavailable: why };
  const page = await reopened(
    { list_scan_results: pageOf([missing, found('f0002', { origin: 'carved' })]) },
    [],
    { sourceKind: 'disk_image', sourcePath: '/Volumes/Images/card.img', workingOutputPath: '/Volumes/Scratch/Oskavel Scan scan-F' },
  );
  await page.locator('.result-row').first().waitFor();
  const row = (id) => page.locator(`.result-row[data-row-id="${id}"]`);
  assert.equal(await text(page, '.result-row[data-row-id="f0001"] .chip'), 'Missing');
  assert.equal(await row('f0001').locator('input[type="checkbox"]').isDisabled(), true);
  assert.equal(await row('f0002').locator('input[type="checkbox"]').isDisabled(), false);
  // The first row is opened by itself: it says why instead of asking for a preview that cannot be read.
  await until(page, () => document.querySelector('.preview-panel .preview-note'));
  assert.equal(await text(page, '.preview-panel .preview-note'), `This file can’t be saved ${why}.`);
  await page.click('.result-row[data-row-id="f0002"] .row-open');
  await waitForCall(page, 'preview_recovery_file');
  assert.deepEqual(await calls(page, 'preview_recovery_file'), [{ jobId: JOB, itemId: 'f0002' }]);

  await page.check('input[name="select-visible"]');
  assert.equal(await text(page, '.results-footer-text strong'), '1 file selected');
  assert.equal(await row('f0001').locator('input[type="checkbox"]').isChecked(), false);
  assert.deepEqual(page.errors, []);
});

test('all matching results minus three, sent as exclusions; the run ends on the success screen', { skip }, async () => {
  const page = await reopened({ recover_selected: 'hold' });
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf(['a', 'b', 'c', 'd', 'e'].map((id) => found(id, { size: 2 * GB })), true));
  await waitForCall(page, 'summarize_scan_results');
  await answer(page, 'summarize_scan_results', ok({ itemCount: 1234, recoverableCount: 1234, totalBytes: 1234 * 1000 }));
  await until(page, () => document.querySelector('[data-ref="results-title"]').textContent === '1,234 files shown');
  await page.click('[data-action="select-all-matching"]');
  assert.equal(await text(page, '[data-ref="banner"]'), '1,234 matching files are selected. Clear selection');
  for (const id of ['a', 'c', 'e']) await page.uncheck(`[data-result-check="${id}"]`);
  assert.equal(await text(page, '[data-ref="footer"] strong'), '1,231 files selected');
  assert.equal(await text(page, '[data-ref="banner"]'), '1,234 matching files are selected except 3. Clear selection');
  await screenshot(page, 'native-results-all-matching');

  await page.click('[data-action="continue-destination"]');
  await page.click('[data-action="choose-destination"]');
  await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
  assert.equal(await text(page, '.selection-scope'), 'All files matching the saved review filters, except 3 exclusions.');
  await page.click('[data-action="start-recovery"]');
  await page.locator('[data-recovering-screen]').waitFor();
  await answer(page, 'summarize_scan_results', ok({ itemCount: 1234, recoverableCount: 1234, totalBytes: 1234 * 1000 }));
  const [request] = await waitForCall(page, 'recover_selected');
  assert.deepEqual(request, { request: {
    jobId: JOB,
    selection: { kind: 'allMatching', filter: { includeExistingFiles: true }, excludedIds: ['a', 'c', 'e'] },
    destinationPath: DESTINATION,
  } });
  await until(page, () => document.querySelector('[data-ref="recovery-count"]').textContent === '0 of 1,231');
  await answer(page, 'recover_selected', ok({ recoveredCount: 10, skippedCount: 2, failedCount: 1, totalBytes: 5000 }));
  await page.locator('.success-screen').waitFor();
  assert.equal(await text(page, '.success-screen h1'), '10 files are safe.');
  assert.equal(await text(page, '.success-figures'), 'Recovered 10 5.0 KB Skipped 2 Existing files kept Couldn’t recover 1 Some files could not be copied');
  assert.equal(await text(page, '.success-screen .destination-card'), 'Recovered /Volumes/BACKUP/Recovered');

  // Back in the review, a new search text drops the all-matching selection.
  await page.click('[data-action="recover-more"]');
  await page.fill('input[name="result-search"]', 'beach');
  await waitForCall(page, 'list_scan_results', 2);
  assert.equal(await text(page, '[data-ref="footer"] strong'), '0 files selected');
  assert.equal((await calls(page, 'list_scan_results'))[1].request.filter.search, 'beach');
});

test('a file without an inline preview is not said to have a complete one', { skip }, async () => {
  const page = await reopened();
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one', { previewKind: 'unsupported' })]));
  await waitForCall(page, 'preview_recovery_file');
  const warning = 'A safe inline preview is not available for this format yet';
  await answer(page, 'preview_recovery_file', ok({ kind: 'unsupported', truncated: false, mimeType: 'application/x-raw', warning }));
  await until(page, (said) => document.querySelector('.metadata')?.textContent.includes(said), warning);
  const metadata = await text(page, '.metadata');
  assert.ok(!metadata.includes('Complete preview'), metadata);
  assert.ok(!metadata.includes('Truncated'), metadata);
  await screenshot(page, 'native-preview-unsupported');
  assert.deepEqual(page.errors, []);
});

test('previews: only raster pictures are shown, and a failed one is asked again', { skip }, async () => {
  const page = await reopened();
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one'), found('two')]));
  assert.deepEqual(await waitForCall(page, 'preview_recovery_file'), [{ jobId: JOB, itemId: 'one' }]);
  assert.equal(await text(page, '.preview-note'), 'Loading preview… Reading a bounded copy without changing the source.');
  await answer(page, 'preview_recovery_file', ok({ kind: 'image', dataUrl: 'data:image/svg+xml;base64,PHN2Zz4=', truncated: true, mimeType: 'image/svg+xml' }));
  await until(page, () => document.querySelector('.metadata')?.textContent.includes('Truncated for safety'));
  assert.equal(await page.locator('.preview-picture').count(), 0, 'an inline SVG is never shown');

  await page.click('[data-result-open="two"]');
  await waitForCall(page, 'preview_recovery_file', 2);
  await answer(page, 'preview_recovery_file', fail({ code: 'io', message: 'The source file changed', retryable: true }));
  await waitForToast(page, 'Preview unavailable: The source file changed');
  assert.equal(await text(page, '.preview-note'), 'Preview unavailable The source file changed Select the file again to retry.');
  await page.click('[data-result-open="one"]');
  await page.click('[data-result-open="two"]');
  await waitForCall(page, 'preview_recovery_file', 3);
  await answer(page, 'preview_recovery_file', ok({ kind: 'image', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }));
  await until(page, () => document.querySelector('.preview-picture img')?.getAttribute('alt') === 'Preview of two.jpg');
  assert.equal((await calls(page, 'preview_recovery_file')).length, 3, 'a loaded preview is not asked for again');
});

test('a preview read while its page loads again stays shown and is not asked for again', { skip }, async () => {
  const page = await reopened();
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one')]));
  await waitForCall(page, 'preview_recovery_file');
  // The page loads again (another tab) before the preview answers: new records for the same files.
  await page.click('[data-category="photo"]');
  await waitForCall(page, 'list_scan_results', 2);
  await answer(page, 'list_scan_results', pageOf([found('one')]));
  await until(page, () => document.querySelector('[data-category="photo"]').getAttribute('aria-selected') === 'true'
    && document.querySelectorAll('.result-row').length === 1);
  await answer(page, 'preview_recovery_file', ok({ kind: 'image', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }));
  await until(page, () => document.querySelector('.preview-picture img')?.getAttribute('alt') === 'Preview of one.jpg');
  // And once more after the preview arrived.
  await page.click('[data-category="all"]');
  await waitForCall(page, 'list_scan_results', 3);
  await answer(page, 'list_scan_results', pageOf([found('one')]));
  await until(page, () => document.querySelector('[data-category="all"]').getAttribute('aria-selected') === 'true');
  await until(page, () => document.querySelector('.preview-picture img')?.getAttribute('alt') === 'Preview of one.jpg');
  assert.equal((await calls(page, 'preview_recovery_file')).length, 1);
  assert.deepEqual(page.errors, []);
});

/** Three rows checked and a destination chosen: the recovery is ready to start. */
async function readyToRecover(page) {
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one'), found('two'), found('three')]));
  for (const id of ['one', 'two', 'three']) await page.check(`[data-result-check="${id}"]`);
  await page.click('[data-action="continue-destination"]');
  await page.click('[data-action="choose-destination"]');
  await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
}

test('a cancelled recovery shows no success screen when its reply comes late', { skip }, async () => {
  const page = await reopened({ recover_selected: 'hold', cancel_recovery: ok(true) });
  await readyToRecover(page);
  await page.click('[data-action="start-recovery"]');
  assert.deepEqual((await waitForCall(page, 'recover_selected'))[0].request.selection, { kind: 'explicit', ids: ['one', 'two', 'three'] });
  assert.equal(await text(page, '[data-ref="recovery-count"]'), '0 of 3');
  assert.equal(await text(page, '[data-ref="recovery-written"]'), 'Starting…');
  await page.click('[data-action="cancel-recovery"]');
  await page.click('[data-action="confirm-cancel-recovery"]');
  assert.deepEqual(await waitForCall(page, 'cancel_recovery'), [{ jobId: JOB }]);
  await page.locator('.destination-screen').waitFor();
  await answer(page, 'recover_selected', ok({ cancelled: false, recoveredCount: 3 }));
  await settled(page);
  assert.equal(await page.locator('.success-screen').count(), 0);
});

test('a destination being changed cannot be recovered into until the new one is checked', { skip }, async () => {
  const OTHER = '/Volumes/WORK/Oskavel Scan 1750000000-00000001';
  const page = await reopened({
    recover_selected: 'hold',
    resolve_source_volume: [ok(resolved(OTHER, { id: 'macos:volume:work', physicalDeviceId: 'macos:device:work' })), 'hold'],
    keep_everything: fail({ code: 'io', message: 'The folder is busy', retryable: true }),
  }, [OTHER, DESTINATION], { sourceKind: 'disk_image' });
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one')]));
  await page.check('[data-result-check="one"]');
  await page.click('[data-action="continue-destination"]');
  await page.click('[data-action="choose-destination"]');
  await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
  assert.equal(await text(page, '.destination-text .path'), OTHER);

  // The dialog has answered; the new folder is still being checked, and the old one is on screen.
  // (startRecovery refuses this too, as a backstop: the disabled button sends nothing to reach it.)
  await page.click('[data-action="choose-destination"]');
  await waitForCall(page, 'resolve_source_volume', 2);
  assert.equal(await text(page, '.destination-text .path'), OTHER);
  assert.equal(await page.locator('[data-action="start-recovery"]').isDisabled(), true);

  // Another action ending meanwhile does not end the wait for the folder.
  await page.click('[data-action="back-results"]');
  await page.click('[data-action="keep-everything"]');
  await waitForCall(page, 'keep_everything');
  await until(page, () => document.querySelector('[data-action="keep-everything"]')?.disabled === false);
  await page.click('[data-action="continue-destination"]');
  assert.equal(await page.locator('[data-action="start-recovery"]').isDisabled(), true);
  assert.equal(await page.locator('[data-action="choose-destination"]').isDisabled(), true);
  assert.deepEqual(await calls(page, 'recover_selected'), []);

  await answer(page, 'resolve_source_volume', ok(resolved(DESTINATION, { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup' })));
  await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
  assert.equal(await text(page, '.destination-text .path'), DESTINATION);
  await page.click('[data-action="start-recovery"]');
  assert.equal((await waitForCall(page, 'recover_selected'))[0].request.destinationPath, DESTINATION);
  assert.deepEqual(page.errors, []);
});

test('a run that copied nothing ends on a failure screen with its reason and a way to another folder', { skip }, async () => {
  const OTHER = '/Volumes/OTHER/Recovered';
  const denied = 'Could not create /Volumes/BACKUP/Recovered/one.jpg: Operation not permitted';
  const page = await reopened({
    recover_selected: [ok({ recoveredCount: 0, failedCount: 3, firstFailure: { message: denied, count: 3 }, totalBytes: 0, destinationPath: DESTINATION }), 'hold'],
    resolve_source_volume: [
      ok(resolved(DESTINATION, { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup' })),
      ok(resolved(OTHER, { id: 'macos:volume:other', physicalDeviceId: 'macos:device:other' })),
    ],
  }, [DESTINATION, OTHER]);
  await readyToRecover(page);
  await page.click('[data-action="start-recovery"]');
  await page.locator('.recovery-failed-screen').waitFor();
  assert.equal(await page.locator('.success-screen').count(), 0, 'no success screen for a run that saved nothing');
  assert.equal(await text(page, '.recovery-failed-screen h1'), 'No files could be recovered.');
  assert.equal(await text(page, '.recovery-failed-screen .lead'), 'Oskavel couldn’t save the 3 selected files to Recovered. The original source was not changed.');
  assert.equal(await text(page, '.recovery-failed-screen .alert'), `Why the copies failed ${denied} All 3 files failed for this reason.`);
  await screenshot(page, 'native-recovery-failed');

  // Another folder, and the same three files again.
  await page.click('[data-action="recover-elsewhere"]');
  await until(page, () => document.querySelector('.destination-text .path')?.textContent === '/Volumes/OTHER/Recovered'
    && !document.querySelector('[data-action="start-recovery"]').disabled);
  await page.click('[data-action="start-recovery"]');
  const requests = await waitForCall(page, 'recover_selected', 2);
  assert.deepEqual(requests[1].request.selection, requests[0].request.selection);
  assert.equal(requests[1].request.destinationPath, OTHER);
  assert.deepEqual(page.errors, []);
});

test('a run with some failures says how many and why', { skip }, async () => {
  const page = await reopened({
    recover_selected: ok({ recoveredCount: 1, failedCount: 2, firstFailure: { message: 'The source file changed', count: 1 }, totalBytes: 1000 }),
  });
  await readyToRecover(page);
  await page.click('[data-action="start-recovery"]');
  await page.locator('.success-screen').waitFor();
  assert.equal(await text(page, '.success-screen .alert'), '2 files couldn’t be copied The source file changed 1 of 2 files failed for this reason; 1 for another reason.');
  await screenshot(page, 'native-recovery-partial');
});

test('a destination that takes no file is refused beside the choice, and so is a refusal of the command', { skip }, () => withOwnBrowser(async (own) => {
  const page = await reopened({
    resolve_source_volume: [
      ok({ ...resolved(DESTINATION, { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup' }), writeRefusal: 'Oskavel can’t save files in this folder: Operation not permitted. Choose another folder.' }),
      ok(resolved(DESTINATION, { id: 'macos:volume:backup', physicalDeviceId: 'macos:device:backup' })),
    ],
    recover_selected: fail({ code: 'permissionDenied', message: 'Oskavel can’t save files in the recovery destination: Permission denied. Choose another folder.', retryable: true }),
  }, [DESTINATION, DESTINATION], {}, own);
  await page.clock.install();  // the page's timers run as usual until the test moves them on
  await waitForCall(page, 'list_scan_results');
  await answer(page, 'list_scan_results', pageOf([found('one')]));
  await page.check('[data-result-check="one"]');
  await page.click('[data-action="continue-destination"]');
  await page.click('[data-action="choose-destination"]');
  await page.locator('.destination-screen .alert', { hasText: 'Oskavel can’t save files in this folder' }).waitFor();
  assert.equal(await text(page, '.destination-screen .alert'), 'Oskavel can’t save files in this folder Oskavel can’t save files in this folder: Operation not permitted. Choose another folder.');
  assert.equal(await page.locator('[data-action="start-recovery"]').isDisabled(), true);

  await page.click('[data-action="choose-destination"]');
  await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
  await page.click('[data-action="start-recovery"]');
  await page.locator('.destination-screen [data-folder-refusal]').waitFor();
  assert.equal(await text(page, '[data-folder-refusal]'), 'This recovery destination can’t be used Oskavel can’t save files in the recovery destination: Permission denied. Choose another folder.');
  await page.clock.runFor(4500);  // past the time a toast shows
  assert.deepEqual(await toasts(page), []);
  assert.equal(await page.locator('[data-folder-refusal]').count(), 1, 'the reason stays after the toast is gone');
}));
