// Helpers shared by the page tests.
import { readFileSync } from 'node:fs';
import { openPage } from './browser.mjs';
import { device, ok } from './records.mjs';

const FAKE_HOST = readFileSync(new URL('./fake-host.js', import.meta.url), 'utf8');

/** Opens the page inside a fake window: `config` holds canned replies and dialog answers. */
export function openNative(browser, config) {
  return openPage(browser, { beforeLoad: `window.__fakeHostConfig = ${JSON.stringify(config)};\n${FAKE_HOST}` });
}

/**
 * A page loaded again at `#job=<id>` while the job `running` runs, as the window loads one whose
 * process ended. The history is read twice: `running` first, `later` once the page follows the
 * job. `endWhile` names the reply held while `end(page)` sends the job's end: "list_recovery_sources"
 * (between the history and devices replies), "list_scan_jobs" (before the history reply, which
 * still shows it running), or null (`end` is not called). Returns once both replies are given.
 */
export async function reloadAtRunningJob(browser, { running, later, endWhile, end, replies = {}, dialogAnswers = [] }) {
  const page = await openNative(browser, {
    replies: {
      ...replies,
      list_recovery_sources: 'hold',
      list_scan_jobs: endWhile === 'list_scan_jobs' ? ['hold', ok([later])] : [ok([running]), ok([later])],
    },
    dialogAnswers,
  });
  await page.evaluate((id) => { window.location.hash = `#job=${id}`; }, running.id);
  await page.reload();
  await waitForCall(page, 'list_scan_jobs');
  await waitForCall(page, 'list_recovery_sources');
  if (endWhile === 'list_recovery_sources') {
    await until(page, (id) => [...document.querySelectorAll('.history-entry')].some((entry) => entry.dataset.jobId === id), running.id);
  }
  if (endWhile) await end(page);
  if (endWhile === 'list_scan_jobs') await answer(page, 'list_scan_jobs', ok([running]));
  await answer(page, 'list_recovery_sources', ok([device()]));
  return page;
}

export function openDemo(browser) {
  return openPage(browser);
}

/**
 * Waits until the page has settled the work a step started (timers, replies, renders). The bound
 * only stops a hang: a step takes a few seconds at most on a quiet machine, several times that on a
 * loaded one.
 */
export async function until(page, predicate, arg, timeout = 75_000) {
  await page.waitForFunction(predicate, arg, { timeout, polling: 20 });
}

/**
 * Waits until the page has done what the last step set going: the replies on their way delivered,
 * their handlers run and the page drawn again, seen as a turn of its event loop in which nothing on
 * it changed. For a step after which something must not happen, instead of waiting a while.
 * Timers the page sets for later (a toast's fading, a clock) are not waited for. The bound, as
 * until's, only stops a hang.
 */
export async function settled(page, timeout = 75_000) {
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`The page never settled: it was still changing after ${timeout} ms`)), timeout);
  });
  const quiet = page.evaluate(() => new Promise((resolve) => {
    let changed = true;
    const observer = new MutationObserver(() => { changed = true; });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const turn = () => {
      if (!changed && (window.__fakeHost?.replying() ?? 0) === 0) {
        observer.disconnect();
        resolve();
        return;
      }
      changed = false;
      setTimeout(turn, 0);
    };
    turn();
  }));
  try {
    await Promise.race([quiet, hung]);
  } finally {
    clearTimeout(timer);
  }
}

export function calls(page, command) {
  return page.evaluate((name) => window.__fakeHost.callsOf(name), command);
}

export async function waitForCall(page, command, count = 1) {
  await until(page, ([name, n]) => window.__fakeHost.callsOf(name).length >= n, [command, count]);
  return calls(page, command);
}

export function answer(page, command, outcome, index = 0) {
  return page.evaluate(([name, result, at]) => window.__fakeHost.answer(name, result, at), [command, outcome, index]);
}

export function emit(page, name, payload) {
  return page.evaluate(([event, body]) => window.__fakeHost.emit(event, body), [name, payload]);
}

export async function toasts(page) {
  return page.locator('#toast-root .toast').allTextContents();
}

export async function waitForToast(page, text) {
  await page.locator('#toast-root .toast', { hasText: text }).first().waitFor();
}

/** The visible text of the first match, with white space runs folded to one blank. */
export async function text(page, selector) {
  return (await page.locator(selector).first().innerText()).replace(/\s+/g, ' ').trim();
}

/** The text content of the first match as written in the markup (no styling applied). */
export async function content(page, selector) {
  return (await page.locator(selector).first().textContent()).replace(/\s+/g, ' ').trim();
}
