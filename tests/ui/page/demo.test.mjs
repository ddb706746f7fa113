// The page opened outside the application window: the built-in demonstration, the modal's
// keyboard handling, and a screenshot of each screen for review.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browserMissing, DIST_DIR, launchBrowser, ORIGIN, screenshot, withOwnBrowser } from '../support/browser.mjs';
import { content, openDemo, text, until, waitForToast } from '../support/page.mjs';

const skip = browserMissing() ?? false;
let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function open(on = browser) {
  const page = await openDemo(on);
  await page.locator('.device-card').first().waitFor();
  return page;
}

async function top(page) {
  await page.evaluate(() => window.scrollTo(0, 0));
}

async function startScanOf(page, option, kind) {
  await page.click(`[data-action="${option}"]`);
  await page.locator('.chosen').waitFor();
  await page.check(`input[name="scan-kind"][value="${kind}"]`);
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
}

// Starts a scan as startScanOf does, with the page's clock stopped from just before the start: the
// scan, which lasts a few seconds of the page's time, moves on only as the test moves it.
async function startHeldScanOf(page, option, kind) {
  await page.click(`[data-action="${option}"]`);
  await page.locator('.chosen').waitFor();
  await page.check(`input[name="scan-kind"][value="${kind}"]`);
  await stopClock(page);
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
}

test('a quick demo scan of a folder reviews the 11 files still present', { skip }, async () => {
  const page = await open();
  assert.equal(await page.locator('.history').count(), 0, 'the demo has no history');
  await top(page);
  await screenshot(page, 'demo-1-source');
  await page.click('[data-action="choose-folder"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="deep"]').isChecked(), true, 'a removable card starts with a deep scan');
  await page.check('input[name="scan-kind"][value="quick"]');
  await top(page);
  await screenshot(page, 'demo-2-source-chosen');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  await until(page, () => parseFloat(document.querySelector('[data-ref="percent"]').textContent) >= 40);
  await screenshot(page, 'demo-3-scan');
  await page.locator('.results-screen').waitFor({ timeout: 15000 });
  assert.equal(await text(page, '.results-screen h1'), '11 files shown');
  assert.equal(await text(page, '.results-screen .lead'), '11 files were found in total.');
  await screenshot(page, 'demo-5-results');
  await page.click('[data-action="new-scan"]');
  await page.locator('.source-screen').waitFor();
  assert.equal(await page.locator('.chosen').count(), 0);
  assert.equal(await page.locator('.device-card').count(), 3, 'the device list stays');
  assert.deepEqual(page.errors, []);
});

test('the demo road: filter, preview, select three, recover them, success', { skip }, () => withClockedPage(async (page) => {
  await startScanOf(page, 'choose-folder', 'quick');
  await page.locator('.results-screen').waitFor({ timeout: 15000 });
  assert.equal(await text(page, '[data-ref="page-summary"]'), '11 total · 0 selected');
  assert.deepEqual(await page.locator('.result-group h3').allTextContents(), ['Photos 3', 'Videos 2', 'Documents 4', 'Audio 1', 'Archives 1']);
  assert.equal(await page.locator('.preview-picture img').getAttribute('src'), '/preview-landscape.svg', 'the first result is previewed');

  await page.click('[data-category="photo"]');
  assert.equal(await text(page, '.results-screen h1'), '3 files shown');
  assert.equal(await text(page, '[data-ref="page-summary"]'), '3 matching · 0 selected');
  await page.click('[data-result-open="photo-002"]');
  await until(page, () => document.querySelector('.preview-title')?.textContent === 'IMG_8934.CR3');
  assert.equal(await page.locator('.preview-picture img').getAttribute('alt'), 'Preview of IMG_8934.CR3');
  await page.check('input[name="select-visible"]');
  assert.equal(await text(page, '[data-ref="footer"] strong'), '3 files selected');
  assert.equal(await text(page, '[data-ref="footer"] .muted'), '87 MB');
  await top(page);
  await screenshot(page, 'demo-6-results-selected');

  await page.click('[data-action="continue-destination"]');
  await page.locator('.destination-screen').waitFor();
  assert.equal(await page.locator('[data-action="start-recovery"]').isDisabled(), true, 'no destination yet');
  await page.click('[data-action="choose-destination"]');
  await until(page, () => document.querySelector('.destination-text .path')?.textContent === '/Volumes/RECOVERY/Recovered Files');
  assert.equal(await text(page, '.category-lines'), 'Photos 3');
  assert.equal(await text(page, '[data-action="start-recovery"]'), 'Recover 3 files');
  await screenshot(page, 'demo-7-destination');

  // The run's first moments are held still, however slow the browser, so that each is seen.
  await stopClock(page);
  await page.click('[data-action="start-recovery"]');
  await page.locator('[data-recovering-screen]').waitFor();
  assert.equal(await text(page, '[data-ref="recovery-count"]'), '0 of 3');
  assert.equal(await text(page, '[data-ref="recovery-written"]'), 'Starting…');
  await stepUntilShown(page, page.locator('[data-ref="recovery-count"]').filter({ hasText: /^1 of 3$/ }), 'the first file is copied');
  await screenshot(page, 'demo-8-recovering');
  await page.clock.resume();
  await page.locator('.success-screen').waitFor({ timeout: 5000 });
  assert.equal(await text(page, '.success-screen h1'), '3 files are safe.');
  assert.equal(await text(page, '.success-figures'), 'Recovered 3 87 MB Skipped 0 Existing files kept Couldn’t recover 0 No errors');
  await screenshot(page, 'demo-9-success');

  await page.click('[data-action="recover-more"]');
  await page.locator('.results-screen').waitFor();
  assert.equal(await text(page, '[data-ref="footer"] strong'), '3 files selected', 'the selection stays');
  assert.equal(await page.locator('[data-category="photo"]').getAttribute('aria-selected'), 'true');
  assert.deepEqual(page.errors, []);
}));

test('a deep demo scan of a disk image finds all 13 samples by signature', { skip }, async () => {
  const page = await open();
  await page.click('[data-action="choose-image"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="filesystem"]').isChecked(), true);
  assert.equal(await page.locator('input[name="scan-kind"][value="quick"]').count(), 0);
  await page.check('input[name="scan-kind"][value="deep"]');
  await page.click('[data-action="start-scan"]');
  await page.locator('[data-scan-screen]').waitFor();
  assert.equal(await content(page, '.scan-screen .eyebrow'), 'Deep scan');
  assert.equal(await text(page, '.phase'), '1 Image setup In progress');
  await page.locator('.results-screen').waitFor({ timeout: 15000 });
  assert.equal(await text(page, '.results-screen h1'), '13 recovery candidates shown');
  assert.equal(await page.locator('[data-action="keep-everything"]').count(), 1);
});

test('stopping a demo scan reviews what was found so far', { skip }, () => withClockedPage(async (page) => {
  await startHeldScanOf(page, 'choose-folder', 'quick');
  // A step of the scan at a time, within the scan's own length, until two files are found.
  const foundNow = async () => Number(await page.locator('[data-ref="found"]').textContent());
  for (let step = 0; step < 30 && (await foundNow()) < 2; ++step) await page.clock.runFor(260);
  assert.ok((await foundNow()) >= 2, 'two files found before the scan ends');
  await page.click('[data-action="cancel-scan"]');
  await page.locator('.modal').waitFor();
  await screenshot(page, 'demo-4-stop-modal');
  await page.click('[data-action="confirm-cancel-scan"]');
  await page.clock.resume();
  await page.locator('.results-screen').waitFor();
  await waitForToast(page, 'Scan stopped. You can review the files found so far.');
  assert.equal(await content(page, '.results-screen .eyebrow'), 'Scan stopped');
  const found = Number((await text(page, '.results-screen .lead')).split(' ')[0]);
  assert.ok(found >= 2 && found < 11, `found ${found}`);
  assert.match(await text(page, '.results-screen .lead'), /The scan was stopped before completion\.$/);
}));

test('the modal: Escape, Tab cycling and the backdrop', { skip }, () => withClockedPage(async (page) => {
  await startHeldScanOf(page, 'choose-folder', 'quick');
  const focused = () => page.evaluate(() => document.activeElement?.dataset.action ?? document.activeElement?.tagName);
  // The focus moves at the page's next frame, which the held clock lets come.
  const nextFrame = () => page.clock.runFor(50);
  const openModal = async () => {
    await page.click('[data-action="cancel-scan"]');
    await nextFrame();
    await until(page, () => document.activeElement?.dataset.action === 'dismiss-modal');
  };

  await openModal();
  assert.equal(await text(page, '.modal h2'), 'Stop this scan?');
  assert.equal(await text(page, '[data-action="dismiss-modal"]'), 'Keep scanning');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'confirm-cancel-scan');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'dismiss-modal', 'Tab on the last button moves to the first');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'confirm-cancel-scan');
  await page.keyboard.press('Escape');
  await page.locator('.modal').waitFor({ state: 'detached' });
  await nextFrame();
  assert.equal(await focused(), 'cancel-scan', 'focus returns to the cancel button');

  await openModal();
  await page.click('.modal p');
  assert.equal(await page.locator('.modal').count(), 1, 'a click inside the panel keeps it open');
  await page.mouse.click(5, 400);
  await page.locator('.modal').waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-scan-screen]').count(), 1, 'the scan keeps running');
}));

test('a disk with unknown encryption needs consent for a deep scan; the system disk never gets one', { skip }, async () => {
  const page = await open();
  await page.click('[data-action="select-physical-device"][data-device-id="demo-device-unpartitioned"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="filesystem"]').isChecked(), true);
  await page.check('input[name="scan-kind"][value="deep"]');
  const start = page.locator('[data-action="start-scan"]');
  assert.equal(await start.isDisabled(), true);
  await page.check('input[name="unknown-encryption-carve-risk"]');
  assert.equal(await start.isDisabled(), false);
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'unknown-encryption-carve-risk');

  await page.click('[data-action="select-physical-device"][data-device-id="demo-device-system"]');
  await page.locator('.chosen .alert', { hasText: 'This computer is using the drive you selected' }).waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="deep"]').isDisabled(), true);
  assert.equal(await start.isDisabled(), true);
  await page.check('input[name="system-volume-risk"]');
  assert.equal(await start.isDisabled(), false);
  assert.equal(await text(page, '.start-row .muted'), 'Other apps may still change this disk while Oskavel scans it.');
});

test('a page without its toast container stops before rendering anything', { skip }, async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route(`${ORIGIN}/index.html`, (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/html; charset=utf-8' },
    body: readFileSync(join(DIST_DIR, 'index.html'), 'utf8').replace('<div id="toast-root" aria-live="polite" aria-atomic="true"></div>', ''),
  }));
  const stopped = page.waitForEvent('pageerror', { timeout: 75_000 });
  await page.goto(`${ORIGIN}/index.html`);
  await stopped;
  assert.deepEqual(errors, ['Oskavel could not start: app container missing']);
  assert.equal(await page.locator('#app').innerHTML(), '');
});

/** The header's current step and the ones before it that show a check mark. */
async function steps(page) {
  return page.evaluate(() => ({
    current: document.querySelector('.step[aria-current="step"] span:last-child')?.textContent,
    done: document.querySelectorAll('.step.done').length,
  }));
}

// Starts the analysis of the demonstration's disk image; `held`, with the page's clock stopped
// first, for the test to move.
async function analyseDemoImage(page, { held = false } = {}) {
  await page.click('[data-action="choose-image"]');
  await page.locator('.chosen').waitFor();
  assert.equal(await page.locator('input[name="scan-kind"][value="filesystem"]').isChecked(), true);
  if (held) await stopClock(page);
  await page.click('[data-action="start-scan"]');
  if (!held) await page.locator('[data-scan-screen]').waitFor();
}

test('a demo analysis lists the card’s partition and undeletes it into the recovery folder', { skip }, () => withClockedPage(async (page) => {
  // The analysis's step shows until its end, which the held clock keeps from coming.
  await analyseDemoImage(page, { held: true });
  const step = page.locator('[data-ref="path"]').filter({ hasText: /^Auto-detecting the partition table and filesystem$/ });
  await stepUntilShown(page, step, 'the analysis reports its step');
  assert.equal(await content(page, '.scan-screen .eyebrow'), 'Lost folder scan');
  await page.clock.resume();
  await page.locator('.partitions-screen').waitFor({ timeout: 5000 });
  assert.deepEqual(await steps(page), { current: 'Review', done: 2 });
  assert.equal(await content(page, '.partitions-screen .eyebrow'), 'Lost partitions');
  assert.equal(await text(page, '.partitions-screen h1'), '1 possible partition found');
  assert.equal(await text(page, '.partitions-screen .lead'), 'Oskavel found a GPT layout without changing the disk image.');
  assert.equal(await text(page, '.partitions-screen .alert'), 'Your disk wasn’t changed These are read-only views. Oskavel won’t repair or rewrite the source.');
  assert.equal(await page.locator('.partitions-screen .alert').count(), 1, 'a clean analysis shows no warning');
  const card = page.locator('[data-partition="partition-1"]');
  assert.equal(await card.getAttribute('aria-pressed'), 'true');
  assert.equal(await text(page, '[data-partition="partition-1"]'), 'CAMERA_CARD medium confidence NTFS · 64 GB · primary');
  assert.equal(await text(page, '.partition-detail .metadata'), 'Format NTFS Approximate size 64 GB Recovery Available Found by Partition table');
  assert.equal(await text(page, '.partition-recovery'), 'Automatic copy-elsewhere undelete is available for this NTFS candidate.');
  assert.equal(await text(page, '.partitions-screen .results-footer'), 'NTFS Deleted files will be copied to a separate empty folder. Choose recovery folder');
  await card.click();
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.partition), 'partition-1', 'the chosen card keeps the focus');
  await top(page);
  await screenshot(page, 'demo-10-partitions');

  await stopClock(page);
  await page.click('[data-action="recover-partition"]');
  await stepUntilShown(page, page.locator('[data-undelete-screen]'), 'the undelete screen opens');
  assert.deepEqual(await steps(page), { current: 'Save', done: 3 });
  assert.equal(await text(page, '[data-undelete-screen] h1'), 'Copying deleted files safely.');
  const copying = page.locator('[data-ref="undelete-line"]').filter({ hasText: /^Copying deleted NTFS files into the recovery folder$/ });
  await stepUntilShown(page, copying, 'the undelete reports its step');
  assert.equal(await text(page, '.recovering-card'), 'Copying deleted NTFS files into the recovery folder Working The source won’t be changed Destination: Recovered Files');
  await screenshot(page, 'demo-11-undeleting');
  await page.clock.resume();

  await page.locator('.success-screen').waitFor({ timeout: 5000 });
  assert.equal(await text(page, '.success-screen h1'), 'Your recovered files are ready.');
  assert.equal(await text(page, '.success-screen .lead'), 'Oskavel saved the copies without changing the source image.');
  assert.equal(await text(page, '.success-screen .destination-card'), 'Recovered Files /Volumes/RECOVERY/Recovered Files');
  assert.equal(await page.locator('.success-screen .alert').count(), 0);
  assert.deepEqual(await steps(page), { current: 'Save', done: 3 });
  await screenshot(page, 'demo-12-undelete-success');

  await page.click('[data-action="back-partitions"]');
  await page.locator('.partitions-screen').waitFor();
  await page.click('[data-action="new-scan"]');
  await page.locator('.source-screen').waitFor();
  assert.equal(await page.locator('.chosen').count(), 0);
  assert.deepEqual(page.errors, []);
}));

// Runs that must be seen, or cancelled, at a given point: the page's clock stands still from the
// run's start and moves only as the test moves it, however slow the browser is. Each test has a browser
// of its own, since a clock once taken in hand stays so for every page the browser opens.
function withClockedPage(body) {
  return withOwnBrowser(async (own) => {
    const page = await open(own);
    await page.clock.install();  // it runs as usual until the test stops it
    await body(page);
  });
}

// Stops the page's clock a second ahead of its own time; that second fires only timers already due.
// On a busy machine the page's time may pass that second before the pause reaches it: the pause is
// then refused as a step into the past, with the clock already stopped, and is aimed again from there.
async function stopClock(page) {
  const aim = async () => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  try {
    await aim();
  } catch (error) {
    if (!String(error).includes('Cannot fast-forward to the past')) throw error;
    await aim();
  }
}

// Lets the stopped clock move 50 ms at a time, a second of the page's time at most, until `shown` is
// on screen.
async function stepUntilShown(page, shown, what) {
  for (let step = 0; step < 20 && (await shown.count()) === 0; ++step) await page.clock.runFor(50);
  assert.equal(await shown.count(), 1, `${what} within a second of the page's time`);
}

// Cancels the running recovery through its confirmation, back to `screen`, then lets well past the
// time the run would have taken go by: no success screen may open.
async function cancelThroughConfirmation(page, screen) {
  await page.click('[data-action="cancel-recovery"]');
  assert.equal(await text(page, '.modal h2'), 'Cancel recovery?');
  await page.click('[data-action="confirm-cancel-recovery"]');
  await page.locator(screen).waitFor();
  await page.clock.runFor(2000);
  await waitForToast(page, 'Recovery canceled. Files already copied were kept.');
  assert.equal(await page.locator('.success-screen').count(), 0, 'the cancelled run opened the success screen');
}

for (const [when, reach] of [
  ['before its first file is copied', async (page) => {
    assert.equal(await text(page, '[data-ref="recovery-count"]'), '0 of 1');
  }],
  ['after its last file but before it reports its end', async (page) => {
    const copied = page.locator('[data-ref="recovery-count"]').filter({ hasText: /^1 of 1$/ });
    await stepUntilShown(page, copied, 'the one file is copied');
    assert.equal(await page.locator('.success-screen').count(), 0, 'the run has not ended yet');
  }],
]) {
  test(`a demo recovery cancelled ${when} opens no success screen`, { skip }, () => withClockedPage(async (page) => {
    await startScanOf(page, 'choose-folder', 'quick');
    await page.locator('.results-screen').waitFor({ timeout: 15000 });
    await page.fill('input[name="result-search"]', 'interview');
    await until(page, () => document.querySelectorAll('.result-row').length === 1);
    await page.check('[data-result-check="audio-001"]');
    await page.click('[data-action="continue-destination"]');
    await page.click('[data-action="choose-destination"]');
    await until(page, () => !document.querySelector('[data-action="start-recovery"]').disabled);
    await stopClock(page);
    await page.click('[data-action="start-recovery"]');
    await reach(page);
    await cancelThroughConfirmation(page, '.destination-screen');
    assert.deepEqual(page.errors, []);
  }));
}

test('a demo undelete stopped while it copies opens no success screen', { skip }, () => withClockedPage(async (page) => {
  await analyseDemoImage(page);
  await page.locator('.partitions-screen').waitFor({ timeout: 5000 });
  await stopClock(page);
  await page.click('[data-action="recover-partition"]');
  // The demonstration's destination dialog takes a moment first: only that much time passes.
  await stepUntilShown(page, page.locator('[data-undelete-screen]'), 'the undelete screen opens');
  await cancelThroughConfirmation(page, '.partitions-screen');
  assert.equal(await page.locator('.partitions-screen').count(), 1);
  assert.deepEqual(page.errors, []);
}));
